#pragma once
// How a call sends its commands: through its own session (server mode) or through
// whatever session its client currently has (client mode).

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/error.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

// Takes a command's outcome. Called once, on whichever thread brings it (possibly the
// one that sent the command), never under the transport's own locks; it must not block.
using ReplyHandler = std::function<void(Result<Json>)>;

// The coroutine form of a command sent with a handler: `start` sends it with the handler it
// is given. The coroutine resumes on its own executor with the outcome; cancelled, it resumes
// at once with Closed, and the outcome that comes later is dropped.
boost::asio::awaitable<Result<Json>> await_outcome(std::function<void(ReplyHandler)> start);

class CallTransport {
  public:
    virtual ~CallTransport() = default;
    virtual boost::asio::awaitable<Result<Json>> command(std::optional<std::string> module,
                                                         std::string verb, Json target,
                                                         Json args) = 0;

    // The same without a coroutine: the command is sent from the calling thread when the
    // transport can, and `on_outcome` takes the outcome. The caller keeps the transport
    // alive until then. This default runs `command` on the runtime.
    virtual void start_command(std::optional<std::string> module, std::string verb, Json target,
                               Json args, ReplyHandler on_outcome);
};

}  // namespace korvel::control
