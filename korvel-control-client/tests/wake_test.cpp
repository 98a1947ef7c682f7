#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/control/support/async_lock.hpp"
#include "korvel/control/support/runtime.hpp"
#include "support/doorbell.hpp"
#include "support/test_peer.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;

template <class T>
bool ready(std::future<T>& future) {
    return future.wait_for(testing::default_wait) == std::future_status::ready;
}

TEST(DoorbellTest, KeepsOneRingForAWaitThatStartsLater) {
    Doorbell bell(runtime_executor());
    EXPECT_TRUE(bell.ring());
    // A second ring before anybody waits is the same wake-up.
    EXPECT_FALSE(bell.ring());

    auto woken = asio::co_spawn(runtime_executor(), bell.wait(), asio::use_future);
    ASSERT_TRUE(ready(woken));
    woken.get();
    // The wait took the kept ring, so the next one is kept again.
    EXPECT_TRUE(bell.ring());
}

asio::awaitable<bool> acquire_once(AsyncLock& lock) {
    co_return (co_await lock.acquire()).has_value();
}

TEST(AsyncLockTest, HandsThePermitToTheWaiterWhenItsHolderDropsIt) {
    AsyncLock lock;
    auto first = asio::co_spawn(runtime_executor(), lock.acquire(), asio::use_future);
    ASSERT_TRUE(ready(first));
    // On the heap: GCC's flow analysis takes a moved-from optional permit for uninitialised.
    auto held = std::make_unique<std::optional<AsyncLock::Permit>>(first.get());
    ASSERT_TRUE(*held);

    auto second = asio::co_spawn(runtime_executor(), acquire_once(lock), asio::use_future);
    held.reset();
    ASSERT_TRUE(ready(second));
    EXPECT_TRUE(second.get());
}

TEST(AsyncLockTest, ACancelledWaitGetsNothingAndLeavesThePermitForTheNext) {
    AsyncLock lock;
    auto first = asio::co_spawn(runtime_executor(), lock.acquire(), asio::use_future);
    ASSERT_TRUE(ready(first));
    // On the heap: GCC's flow analysis takes a moved-from optional permit for uninitialised.
    auto held = std::make_unique<std::optional<AsyncLock::Permit>>(first.get());
    ASSERT_TRUE(*held);

    // The signal is emitted on the waiter's strand, after the waiter has started waiting.
    auto strand = asio::make_strand(runtime_executor());
    asio::cancellation_signal cancel;
    auto cancelled = asio::co_spawn(strand, acquire_once(lock),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(ready(cancelled));
    EXPECT_FALSE(cancelled.get());

    held.reset();
    auto next = asio::co_spawn(runtime_executor(), acquire_once(lock), asio::use_future);
    ASSERT_TRUE(ready(next));
    EXPECT_TRUE(next.get());
}

TEST(AsyncLockTest, HoldersNeverOverlap) {
    AsyncLock lock;
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    auto holder = [&]() -> asio::awaitable<void> {
        auto permit = co_await lock.acquire();
        const int now = ++inside;
        int most = most_inside.load();
        while (now > most && !most_inside.compare_exchange_weak(most, now)) {
        }
        // Gives the other holders' threads a chance to run while this one holds the permit.
        co_await asio::post(runtime_executor(), asio::use_awaitable);
        --inside;
    };
    std::vector<std::future<void>> holders;
    for (int i = 0; i < 64; ++i)
        holders.push_back(asio::co_spawn(runtime_executor(), holder(), asio::use_future));
    for (auto& finished : holders) {
        ASSERT_TRUE(ready(finished));
        finished.get();
    }
    EXPECT_EQ(most_inside.load(), 1);
}

}  // namespace
}  // namespace korvel::control
