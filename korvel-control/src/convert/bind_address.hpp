#pragma once
// The listening address of a ControlServer: "0.0.0.0:8790" or "[::1]:8790", no host names.

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "capi/py_error.hpp"

namespace korvel::control::python {

// ValueError "invalid bind address {}: invalid socket address syntax" on failure.
PyResult<boost::asio::ip::tcp::endpoint> parse_bind_address(std::string_view text);

}  // namespace korvel::control::python
