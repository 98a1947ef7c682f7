/*
 * Implements an asynchronous lock as a single permit held in a doorbell: acquire waits for a ring,
 * and release rings again to pass the permit on.
 */
#include "korvel/control/support/async_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/control/support/runtime.hpp"
#include "support/doorbell.hpp"

namespace korvel::control {

namespace asio = boost::asio;

AsyncLock::AsyncLock() = default;
AsyncLock::~AsyncLock() = default;

Doorbell& AsyncLock::permits() {
    std::lock_guard lock(mutex_);
    // Made on first use, under the mutex, and rung once so that the first acquire passes at once.
    if (!permits_) {
        permits_ = std::make_unique<Doorbell>(runtime_executor());
        permits_->ring();
    }
    return *permits_;
}

// An error from the wait, such as cancellation, yields no permit.
asio::awaitable<std::optional<AsyncLock::Permit>> AsyncLock::acquire() {
    auto [error] = co_await permits().async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::optional<Permit>(std::in_place, *this);
}

void AsyncLock::release() {
    // Hands the permit to the first waiter, or keeps it for the next one.
    permits().ring();
}

}  // namespace korvel::control
