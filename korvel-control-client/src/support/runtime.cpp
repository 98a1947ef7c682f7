#include "korvel/control/support/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "korvel/control/support/tls_library.hpp"
#include "support/usable_processors.hpp"

namespace korvel::control {

namespace asio = boost::asio;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Runtime {
    explicit Runtime(unsigned workers)
        : context(static_cast<int>(workers)), work(context.get_executor()), worker_count(workers) {
        for (unsigned i = 0; i < workers; ++i) std::thread([this] { context.run(); }).detach();
    }

    asio::io_context context;
    WorkGuard work;
    unsigned worker_count;
};

// One thread with a context of its own: whatever runs there never waits for another
// thread's hand-off, and a connection placed there keeps its reader, writer and timers on
// that one thread.
struct ConnectionLane;

thread_local ConnectionLane* current_lane = nullptr;

struct ConnectionLane {
    ConnectionLane() : context(1), work(context.get_executor()) {
        std::thread([this] {
            current_lane = this;
            context.run();
        }).detach();
    }

    // On the lane's thread only.
    void defer(std::function<void()> wake) {
        deferred.push_back(std::move(wake));
        if (deferred.size() > 1) return;
        // Runs once the lane has gone through what it had at hand: the frames already read
        // are handled before anyone is woken for them.
        asio::post(context, [this] {
            std::vector<std::function<void()>> due;
            due.swap(deferred);
            for (auto& wake : due) wake();
        });
    }

    asio::io_context context;
    WorkGuard work;
    std::vector<std::function<void()>> deferred;
};

void hold_lanes_at_exit();

struct ConnectionLanes {
    explicit ConnectionLanes(unsigned count) {
        keep_tls_library_at_exit();
        for (unsigned i = 0; i < count; ++i) lanes.push_back(std::make_unique<ConnectionLane>());
        // After OpenSSL was asked not to clean up: when something else started it first, its
        // clean-up was registered earlier, so it runs after this.
        std::atexit(hold_lanes_at_exit);
    }

    std::vector<std::unique_ptr<ConnectionLane>> lanes;
    // A child forked from this process has none of the lanes' threads.
    pid_t process = ::getpid();
    std::atomic<unsigned> next{0};
};

// Both leaked on purpose: detached bodies may still run while the process exits, so the
// contexts must survive static destruction.
Runtime& runtime() {
    static Runtime& instance = *std::make_unique<Runtime>(usable_processor_count()).release();
    return instance;
}

ConnectionLanes& connection_lanes() {
    static ConnectionLanes& instance =
        *std::make_unique<ConnectionLanes>(usable_processor_count()).release();
    return instance;
}

// Where the lanes wait for the end of the process once the exit has begun. Never destroyed.
struct LaneHold {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
};

LaneHold& lane_hold() {
    static LaneHold& hold = *std::make_unique<LaneHold>().release();
    return hold;
}

// Run at exit, before what was registered ahead of the lanes is torn down (OpenSSL's state
// among it): every other lane finishes the handler it is in, then waits there for the
// process to end, so that nothing torn down after this is under a connection's I/O. A lane
// never blocks, so each gets there at once; one that has not within the bound is left
// running rather than holding up the exit.
void hold_lanes_at_exit() {
    constexpr auto bound = std::chrono::seconds(5);
    auto& lanes = connection_lanes();
    if (lanes.process != ::getpid()) return;
    auto& hold = lane_hold();
    std::size_t expected = 0;
    for (const auto& lane : lanes.lanes) {
        if (lane.get() == current_lane) continue;
        ++expected;
        asio::post(lane->context, [&hold] {
            std::unique_lock lock(hold.mutex);
            ++hold.held;
            hold.changed.notify_all();
            hold.changed.wait(lock, [] { return false; });
        });
    }
    std::unique_lock lock(hold.mutex);
    hold.changed.wait_for(lock, bound, [&] { return hold.held == expected; });
}

}  // namespace

asio::any_io_executor runtime_executor() {
    return runtime().context.get_executor();
}

unsigned runtime_worker_count() {
    return runtime().worker_count;
}

bool is_connection_lane(const asio::any_io_executor& executor) {
    // An any_io_executor keeps a context's executor with or without outstanding work tracked.
    using Untracked = asio::io_context::executor_type;
    using Tracked = decltype(asio::require(std::declval<Untracked>(),
                                           asio::execution::outstanding_work.tracked));
    const asio::io_context* context = nullptr;
    if (const auto* target = executor.target<Tracked>())
        context = &target->context();
    else if (const auto* untracked = executor.target<Untracked>())
        context = &untracked->context();
    if (context == nullptr) return false;
    return std::ranges::any_of(connection_lanes().lanes,
                               [context](const auto& lane) { return &lane->context == context; });
}

void wake_when_lane_idle(std::function<void()> wake) {
    if (current_lane == nullptr) return wake();
    current_lane->defer(std::move(wake));
}

asio::io_context::executor_type connection_executor() {
    auto& lanes = connection_lanes();
    const unsigned lane = lanes.next.fetch_add(1, std::memory_order_relaxed) % lanes.lanes.size();
    return lanes.lanes[lane]->context.get_executor();
}

}  // namespace korvel::control
