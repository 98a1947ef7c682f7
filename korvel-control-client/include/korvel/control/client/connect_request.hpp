#pragma once
// The opening request of a client connection, built from the configured URL and token
// without touching the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/control/error.hpp"

namespace korvel::control {

struct ConnectRequest {
    // As written in the URL; "ws" and "wss" are the ones a connection can use.
    std::string scheme;
    // Without the square brackets of an IPv6 literal.
    std::string host;
    // Absent when the URL names none.
    std::optional<std::uint16_t> port;
    // The value of the `Host` header: the URL's authority without user information.
    std::string host_header;
    // The URL's path and query; "/" when the path is empty.
    std::string target;
    // "Bearer <token>".
    std::string authorization;
    std::string subprotocol;
};

// Config "invalid control url ..." when the URL is not a URI or has no host, then Config
// "invalid token header: ..." when "Bearer <token>" is no valid header value.
Result<ConnectRequest> build_connect_request(std::string_view url, std::string_view token);

}  // namespace korvel::control
