#include "bridge/handler_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::control::python {
namespace {

using namespace std::chrono_literals;

// Bodies that block until the test lets them go, counted as they start and end.
class Blockers {
  public:
    std::function<void()> body() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_ > 0; });
            --released_;
            ++ended_;
            changed_.notify_all();
        };
    }

    void release(std::size_t count) {
        std::lock_guard lock(mutex_);
        released_ += count;
        changed_.notify_all();
    }

    // Generous bounds only keep a fault from hanging the test.
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return started_ >= count; });
    }
    bool wait_ended(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return ended_ >= count; });
    }

    std::size_t started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t started_ = 0, ended_ = 0, released_ = 0;
};

// A pool's threads keep using it after their last body, so a test's pool outlives the test,
// kept where the leak checker still sees it.
HandlerThreads& lasting_pool(std::size_t max_threads, std::chrono::milliseconds idle_limit) {
    static auto& pools =
        *std::make_unique<std::vector<std::unique_ptr<HandlerThreads>>>().release();
    return *pools.emplace_back(std::make_unique<HandlerThreads>(max_threads, idle_limit));
}

bool wait_for_threads(const HandlerThreads& pool, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pool.thread_count() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(HandlerThreads, EveryBodyThatBlocksGetsAThreadOfItsOwn) {
    auto& pool = lasting_pool(64, 60s);
    Blockers blockers;
    for (int i = 0; i < 40; ++i) pool.run(blockers.body());
    // Each waits until all have started: a body queued behind another would never start.
    ASSERT_TRUE(blockers.wait_started(40));
    EXPECT_EQ(pool.thread_count(), 40u);
    blockers.release(40);
    ASSERT_TRUE(blockers.wait_ended(40));
}

TEST(HandlerThreads, BeyondTheBoundBodiesWaitInOrderForAThreadToComeFree) {
    auto& pool = lasting_pool(2, 60s);
    Blockers blockers;
    for (int i = 0; i < 3; ++i) pool.run(blockers.body());
    ASSERT_TRUE(blockers.wait_started(2));
    // Both threads block, so the third body cannot have started.
    EXPECT_EQ(blockers.started(), 2u);
    EXPECT_EQ(pool.thread_count(), 2u);
    blockers.release(1);
    // The thread that came free took it: the pool did not grow past its bound.
    ASSERT_TRUE(blockers.wait_started(3));
    EXPECT_EQ(pool.thread_count(), 2u);
    blockers.release(2);
    ASSERT_TRUE(blockers.wait_ended(3));
}

TEST(HandlerThreads, AThreadLeavesAfterItsIdleLimit) {
    constexpr auto idle_limit = 100ms;
    auto& pool = lasting_pool(64, idle_limit);
    Blockers blockers;
    for (int i = 0; i < 3; ++i) pool.run(blockers.body());
    ASSERT_TRUE(blockers.wait_started(3));
    // The threads are busy until here, so none can have left before the limit from now.
    const auto released = std::chrono::steady_clock::now();
    blockers.release(3);
    ASSERT_TRUE(blockers.wait_ended(3));
    ASSERT_TRUE(wait_for_threads(pool, 0));
    EXPECT_GE(std::chrono::steady_clock::now() - released, idle_limit);
}

}  // namespace
}  // namespace korvel::control::python
