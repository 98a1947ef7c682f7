#pragma once
// One control connection of the benchmark peer, from the opening handshake to its close.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvel::bench {

// Runs on a single-threaded io_context: the reader and the writer of the connection share
// its queue without a lock.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket);

}  // namespace korvel::bench
