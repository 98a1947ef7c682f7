#pragma once
// The parts of an absolute URI (RFC 3986) that a connection needs.

#include <string>
#include <string_view>
#include <variant>

namespace korvel::control {

struct Uri {
    std::string scheme;
    bool has_authority = false;
    // Percent-decoded; an IPv6 literal without its square brackets.
    std::string host;
    bool host_is_ipv6 = false;
    // The digits after the host's colon, as written; empty when there are none.
    std::string port;
    // Authority without user information, as written: "host:port", "[::1]:9090".
    std::string host_and_port;
    // As written (percent-encoded).
    std::string path;
    bool has_query = false;
    std::string query;
};

// The URI, or a description of what makes the text no URI.
std::variant<Uri, std::string> parse_uri(std::string_view text);

}  // namespace korvel::control
