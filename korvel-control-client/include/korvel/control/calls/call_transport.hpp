#pragma once
// How a call sends its commands: through its own session (server mode) or through
// whatever session its client currently has (client mode).

#include "korvel/control/command.hpp"

namespace korvel::control {

class CallTransport {
  public:
    virtual ~CallTransport() = default;

    // Sends the command from the calling thread when the transport can; `on_outcome` takes
    // the reply, the reply timeout or the close. The caller keeps the transport alive until
    // then.
    virtual void send_command(Command command, ReplyHandler on_outcome) = 0;
};

}  // namespace korvel::control
