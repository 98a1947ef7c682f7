// The benchmark's control peer. It listens on 127.0.0.1 on a free port, writes that port on
// a line of its own to stdout, serves every control connection that arrives, and exits when
// its stdin ends (or on SIGINT or SIGTERM).

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (error == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), korvel::bench::serve_connection(std::move(socket)),
                       asio::detached);
    }
}

}  // namespace

int main() {
    // One thread: the connections are driven by a single benchmark client at a time, and
    // each connection's reader and writer share state without locks.
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);

    // The driver holds our stdin open for as long as it wants the peer; nothing needs
    // flushing or joining when it lets go.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        std::_Exit(0);
    }).detach();

    io.run();
    return 0;
}
