#pragma once
// The one wake primitive: wakes a waiting coroutine from any thread. A ring with nobody
// waiting is kept, once, for the next wait, so a ring between "checked, nothing there" and
// "start waiting" is not lost.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::control {

class Doorbell {
  public:
    explicit Doorbell(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

    // Wakes the waiter, or keeps the ring for the next one; false when a ring was kept already.
    bool ring() { return channel_.try_send(boost::system::error_code{}); }

    // Completes with no error on a ring, or with operation_aborted when the wait is cancelled.
    template <class CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return channel_.async_receive(std::forward<CompletionToken>(token));
    }

    // Completes on a ring, or when the waiting coroutine is cancelled.
    boost::asio::awaitable<void> wait() {
        auto [error] =
            co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)error;
    }

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace korvel::control
