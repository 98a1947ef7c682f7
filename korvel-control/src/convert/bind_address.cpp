/*
 * Parses "a.b.c.d:port" or "[ipv6]:port" into a TCP endpoint and raises a ValueError quoting the
 * text for anything else, including host names.
 */
#include "convert/bind_address.hpp"

#include <cstdint>
#include <format>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "korvel/control/wire/quoted_literal.hpp"

namespace korvel::control::python {

namespace {

namespace ip = boost::asio::ip;

// Only ASCII digits are accepted, with no sign or spaces, and leading zeros are kept: "08790" is
// 8790. The range check after each digit keeps the 32-bit sum from overflowing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
        if (port > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

std::optional<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    boost::system::error_code error;
    ip::address address;
    std::string_view port_text;
    if (text.starts_with('[')) {
        // The port must follow the bracket directly. "[::1]:0" gives address ::1 and port 0.
        const auto closing = text.find("]:");
        if (closing == std::string_view::npos) return std::nullopt;
        address = ip::make_address_v6(std::string(text.substr(1, closing - 1)), error);
        port_text = text.substr(closing + 2);
    } else {
        // The first colon splits host from port, and the host must be an IPv4 literal.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        address = ip::make_address_v4(std::string(text.substr(0, colon)), error);
        port_text = text.substr(colon + 1);
    }
    // An unparsable address of either family ends here, before the port is read.
    if (error) return std::nullopt;
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    return ip::tcp::endpoint(address, *port);
}

}  // namespace

PyResult<ip::tcp::endpoint> parse_bind_address(std::string_view text) {
    if (auto address = parse_socket_address(text)) return *address;
    return PyError::value_error(std::format(
        "invalid bind address {}: invalid socket address syntax", quoted_literal(text)));
}

}  // namespace korvel::control::python
