#pragma once
// The two WebSocket stream types a session runs over.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "korvel/control/wire/gathered_writes.hpp"
#include "korvel/control/wire/handover_socket.hpp"

namespace korvel::control {

using TlsStream = boost::beast::ssl_stream<HandoverSocket>;

using PlainWebSocket = boost::beast::websocket::stream<GatheredWrites<HandoverSocket>>;
using TlsWebSocket = boost::beast::websocket::stream<GatheredWrites<TlsStream>>;

}  // namespace korvel::control
