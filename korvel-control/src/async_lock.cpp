#include "async_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/control/runtime.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

// The permit is the one message a channel of capacity one can hold.
struct AsyncLock::Permits {
    explicit Permits(asio::any_io_executor executor) : channel(std::move(executor), 1) {
        static_cast<void>(channel.try_send(boost::system::error_code{}));
    }

    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

AsyncLock::AsyncLock() = default;
AsyncLock::~AsyncLock() = default;

AsyncLock::Permits& AsyncLock::permits() {
    std::lock_guard lock(mutex_);
    if (!permits_) permits_ = std::make_unique<Permits>(runtime_executor());
    return *permits_;
}

asio::awaitable<std::optional<AsyncLock::Permit>> AsyncLock::acquire() {
    auto [error] = co_await permits().channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::optional<Permit>(std::in_place, *this);
}

void AsyncLock::release() {
    // Hands the permit to the first waiter, or keeps it for the next one.
    static_cast<void>(permits().channel.try_send(boost::system::error_code{}));
}

}  // namespace korvel::control::python
