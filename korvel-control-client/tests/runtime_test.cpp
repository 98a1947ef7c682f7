#include "korvel/control/support/runtime.hpp"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "support/timeout_factor.hpp"
#include "support/usable_processors.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The first `count` CPUs of the calling thread's mask, or nothing when it has fewer.
std::optional<cpu_set_t> first_cpus_of_mask(unsigned count) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return std::nullopt;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<unsigned>(CPU_COUNT(&first)) < count; ++cpu)
        if (CPU_ISSET(cpu, &mask)) CPU_SET(cpu, &first);
    if (static_cast<unsigned>(CPU_COUNT(&first)) < count) return std::nullopt;
    return first;
}

std::size_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(RuntimeDeathTest, RunsOneWorkerAndOneLanePerCpuOfItsAffinityMask) {
    // A fresh process for each mask: the runtime is made once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const unsigned cpus : {1u, 2u}) {
        const auto mask = first_cpus_of_mask(cpus);
        if (!mask) {
            std::cout << "skipped " << cpus << " CPUs: the mask has fewer\n";
            continue;
        }
        // A quota below the mask would rightly lower the count.
        if (cpus > 1 && usable_processor_count() < cpus) {
            std::cout << "skipped " << cpus << " CPUs: the quota allows fewer\n";
            continue;
        }
        EXPECT_EXIT(
            {
                if (::sched_setaffinity(0, sizeof *mask, &*mask) != 0) std::_Exit(2);
                const unsigned workers = runtime_worker_count();
                // Counted once the workers run: a sanitizer may start a thread of its own
                // beside the first one.
                const auto before = thread_count();
                static_cast<void>(connection_executor());
                const auto lanes = thread_count() - before;
                std::cerr << workers << " workers, " << lanes << " lanes\n";
                std::_Exit(workers == cpus && lanes == cpus ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "with " << cpus << " CPUs in the mask";
    }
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
            if (changed.wait_for(lock, testing::scaled(5s), [&] { return started == workers; }))
                ++together;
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
    ASSERT_EQ(finished.wait_for(testing::scaled(10s)), std::future_status::ready);
    EXPECT_TRUE(finished.get()) << "a wake on a lane ran inline";
    EXPECT_EQ(order, (std::vector<std::string>{"frame", "first wake", "second wake"}));
}

// The bodies run so far; each posts the next. Trivially destructible, so it outlives the
// workers that count it.
std::atomic<unsigned long> bodies_run{0};

void keep_posting() {
    bodies_run.fetch_add(1, std::memory_order_relaxed);
    asio::post(runtime_executor(), keep_posting);
}

TEST(RuntimeDeathTest, OutlivesStaticDestructionWhileBodiesStillRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const unsigned long posted = 4 * runtime_worker_count();
            for (unsigned long i = 0; i < posted; ++i) keep_posting();
            // Exits once the workers have run bodies of their own: the bodies are under way
            // and go on, each posting the next, while the process exits.
            while (bodies_run.load(std::memory_order_relaxed) < 2 * posted)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::control
