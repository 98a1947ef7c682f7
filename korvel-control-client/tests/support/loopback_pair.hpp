#pragma once
// For the tests of a layer under the WebSocket stream: the layer dials over loopback and a
// plain socket takes the other end, in a coroutine run to its end on a context of its own.

#include <chrono>
#include <future>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/timeout_factor.hpp"

namespace korvel::control::testing {

template <class Layer>
struct LoopbackPair {
    Layer layer;
    boost::asio::ip::tcp::socket peer;
};

template <class Layer>
boost::asio::awaitable<LoopbackPair<Layer>> connect_loopback_pair() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Layer layer(executor);
    co_await layer.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    co_return LoopbackPair<Layer>{std::move(layer), std::move(peer)};
}

// Runs the coroutine `body()` makes until it ends, for a minute at most.
template <class Body>
void run_to_end(Body body) {
    boost::asio::io_context context;
    auto finished = boost::asio::co_spawn(context, body(), boost::asio::use_future);
    context.run_for(scaled(std::chrono::seconds(60)));
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    finished.get();
}

}  // namespace korvel::control::testing
