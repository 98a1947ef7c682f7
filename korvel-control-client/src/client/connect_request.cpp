/*
 * Turns the configured control URL and token into the parts of a WebSocket connect: scheme, host,
 * optional port, Host header, request target, bearer authorization and subprotocol. It fails with
 * a config error on any part it cannot use.
 */
#include "korvel/control/client/connect_request.hpp"

#include <charconv>

#include "client/uri.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "korvel/control/wire/quoted_literal.hpp"

namespace korvel::control {
namespace {

ClientError invalid_url(std::string_view url, std::string_view reason) {
    return ClientError::config("invalid control url " + quoted_literal(url) + ": " +
                               std::string(reason));
}

// A tab, or any byte from 0x20 up except DEL; bytes above 0x7F pass as they are.
bool is_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte == 0x7F)) return false;
    }
    return true;
}

}  // namespace

Result<ConnectRequest> build_connect_request(std::string_view url, std::string_view token) {
    auto parsed = parse_uri(url);
    if (auto* reason = std::get_if<std::string>(&parsed)) return invalid_url(url, *reason);
    Uri& uri = std::get<Uri>(parsed);
    // A URL without an authority, or with an empty host, is refused before its port is read.
    if (!uri.has_authority || uri.host.empty()) return invalid_url(url, "empty host");

    ConnectRequest request;
    request.scheme = std::move(uri.scheme);
    request.host = std::move(uri.host);
    if (!uri.port.empty()) {
        std::uint16_t port = 0;
        const char* end = uri.port.data() + uri.port.size();
        // Parsing into a 16-bit value: "8080" gives 8080, while "70000" is out of range and "80a"
        // stops early, both reported as an invalid port. An empty port string leaves the port
        // unset, so the scheme's default applies.
        const auto [stop, error] = std::from_chars(uri.port.data(), end, port);
        if (error != std::errc{} || stop != end) return invalid_url(url, "invalid port number");
        request.port = port;
    }
    request.host_header = std::move(uri.host_and_port);
    request.target = uri.path.empty() ? std::string("/") : std::move(uri.path);
    if (uri.has_query) {
        request.target += '?';
        request.target += uri.query;
    }

    std::string authorization = "Bearer ";
    authorization += token;
    // A token holding a control byte, such as a newline, fails here before any connection is made.
    if (!is_header_value(authorization))
        return ClientError::config("invalid token header: failed to parse header value");
    request.authorization = std::move(authorization);
    request.subprotocol = control_subprotocol;
    return request;
}

}  // namespace korvel::control
