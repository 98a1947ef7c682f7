#pragma once
// The TLS client settings every secure control connection uses.

#include <boost/asio/ssl/context.hpp>

namespace korvel::control {

// Verifies the server against the system's trusted roots. Built on first use and never
// destroyed, so process exit cannot tear it down under connections still running.
boost::asio::ssl::context& tls_client_context();

}  // namespace korvel::control
