#pragma once
// Wakes a waiting coroutine from any thread. A ring with nobody waiting is kept for the
// next wait, so a ring between "checked, nothing there" and "start waiting" is not lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::control {

class SessionDoorbell {
  public:
    explicit SessionDoorbell(boost::asio::any_io_executor executor)
        : channel_(std::move(executor), 1) {}

    void ring() { channel_.try_send(boost::system::error_code{}); }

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
