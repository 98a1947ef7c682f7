#include "korvel/control/support/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RuntimeTest, RunsOneWorkerPerProcessor) {
    EXPECT_EQ(runtime_worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(RuntimeTest, EveryWorkerRunsBodiesAtTheSameTime) {
    // Each body blocks until all have started, which only works with that many threads.
    const unsigned workers = runtime_worker_count();
    std::mutex mutex;
    std::condition_variable changed;
    unsigned started = 0;
    unsigned together = 0;
    unsigned finished = 0;
    for (unsigned i = 0; i < workers; ++i) {
        asio::post(runtime_executor(), [&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            if (changed.wait_for(lock, 5s, [&] { return started == workers; })) ++together;
            ++finished;
            changed.notify_all();
        });
    }
    // Waits for every body, so none outlives the locals it uses.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == workers; });
    EXPECT_EQ(together, workers);
}

TEST(RuntimeTest, WakeOffALaneRunsAtOnce) {
    bool woken = false;
    wake_when_lane_idle([&] { woken = true; });
    EXPECT_TRUE(woken);
}

TEST(RuntimeTest, WakeOnALaneWaitsForTheWorkAtHandThenRunsInOrder) {
    const auto lane = connection_executor();
    // Only the lane's thread touches `order` until `done` is set.
    std::vector<std::string> order;
    std::promise<bool> done;
    asio::post(lane, [&] {
        asio::post(lane, [&] { order.push_back("frame"); });
        wake_when_lane_idle([&] { order.push_back("first wake"); });
        wake_when_lane_idle([&] { order.push_back("second wake"); });
        const bool deferred = order.empty();
        asio::post(lane, [&, deferred] { done.set_value(deferred); });
    });
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(finished.get()) << "a wake on a lane ran inline";
    EXPECT_EQ(order, (std::vector<std::string>{"frame", "first wake", "second wake"}));
}

void keep_posting() {
    asio::post(runtime_executor(), keep_posting);
}

TEST(RuntimeDeathTest, OutlivesStaticDestructionWhileBodiesStillRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (unsigned i = 0; i < 4 * runtime_worker_count(); ++i) keep_posting();
            std::this_thread::sleep_for(20ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::control
