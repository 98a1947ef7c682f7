#pragma once
// The two WebSocket stream types a session runs over.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "korvel/control/wire/gathered_writes.hpp"

namespace korvel::control {

// A connection's streams name their lane's executor by its type: the operations on them
// then carry no type-erased executor.
using LaneExecutor = boost::asio::io_context::executor_type;
using LaneTcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, LaneExecutor>;
using TlsStream = boost::beast::ssl_stream<LaneTcpStream>;

using PlainWebSocket = boost::beast::websocket::stream<GatheredWrites<LaneTcpStream>>;
using TlsWebSocket = boost::beast::websocket::stream<GatheredWrites<TlsStream>>;

}  // namespace korvel::control
