#pragma once
// How a call sends its commands: through its own session (server mode) or through
// whatever session its client currently has (client mode).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/client_error.hpp"
#include "korvel/control/protocol.hpp"

namespace korvel::control {

class CallTransport {
  public:
    virtual ~CallTransport() = default;
    virtual boost::asio::awaitable<Result<Json>> command(std::optional<std::string> module,
                                                         std::string verb, Json target,
                                                         Json args) = 0;
};

}  // namespace korvel::control
