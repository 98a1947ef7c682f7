#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "session/keep_alive.hpp"
#include "support/test_peer.hpp"

namespace korvel::control {
namespace {

using namespace std::chrono_literals;
using Clock = KeepAliveWatch::Clock;

struct WatchScript {
    std::string name;
    // One character per look, a second apart: 'r' when the socket was read since the last.
    std::string reads;
    // What each look did: '.' nothing, 'p' ping, 't' time out, '-' nothing, being done.
    std::string looks;
};

const WatchScript watch_scripts[] = {
    {"a silent peer is pinged after half the idle time and lost after all of it",
     "....................", ".......p......t-----"},
    {"a peer that answers each ping is never lost", "........r........r........r...",
     ".......p........p........p...."},
    {"a read within half the idle time sends no ping", "......r......r......r",
     "....................."},
    {"the idle time counts from the look that saw the last read", "...r..................",
     "...........p......t---"},
};

TEST(KeepAliveWatchTest, PingsAndTimesOutAsTheQuietTimeAsks) {
    for (const auto& script : watch_scripts) {
        SCOPED_TRACE(script.name);
        auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
        std::string looks;
        char acted = '.';
        const auto start = Clock::time_point{};
        KeepAliveWatch watch(15s, reads, [&] { acted = 'p'; }, [&] { acted = 't'; }, start);
        for (std::size_t i = 0; i < script.reads.size(); ++i) {
            if (script.reads[i] == 'r') reads->fetch_add(1);
            acted = '.';
            const bool going = watch.look(start + std::chrono::seconds(i + 1));
            looks += (!going && acted == '.') ? '-' : acted;
        }
        EXPECT_EQ(looks, script.looks);
    }
}

TEST(KeepAliveWatchTest, LooksAFifteenthOfTheIdleTimeApartAndNoCloserThanTenMilliseconds) {
    struct Case {
        Clock::duration idle;
        Clock::duration tick;
    };
    for (const auto& c : {Case{15s, 1s}, Case{60s, 4s}, Case{1500ms, 100ms}, Case{100ms, 10ms}}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.idle).count());
        KeepAliveWatch watch(
            c.idle, std::make_shared<std::atomic<std::uint64_t>>(0), [] {}, [] {}, Clock::now());
        EXPECT_EQ(watch.tick(), c.tick);
    }
}

// The context runs out of work once no watch is left: the timer stops with the last one.
TEST(KeepAliveTimerTest, LooksAtEachWatchUntilItTimesOutOrIsGone) {
    boost::asio::io_context context;
    std::vector<std::string> actions;
    auto watch_of = [&](std::string name) {
        return std::make_shared<KeepAliveWatch>(
            200ms, std::make_shared<std::atomic<std::uint64_t>>(0),
            [&actions, name] { actions.push_back(name + " ping"); },
            [&actions, name] { actions.push_back(name + " time out"); }, Clock::now());
    };
    const auto start = Clock::now();
    auto silent = watch_of("silent");
    auto gone = watch_of("gone");
    keep_alive(context.get_executor(), silent);
    keep_alive(context.get_executor(), gone);
    gone.reset();

    context.run_for(testing::scaled(60s));
    EXPECT_TRUE(context.stopped());
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(actions, (std::vector<std::string>{"silent ping", "silent time out"}));
}

// The timer is made on the first watch, after the context's other services; a context that
// ends with it still waiting frees it before those services go.
TEST(KeepAliveTimerTest, AContextEndingWithAWatchPendingFreesItsTimer) {
    auto watch = std::make_shared<KeepAliveWatch>(
        15s, std::make_shared<std::atomic<std::uint64_t>>(0), [] {}, [] {}, Clock::now());
    {
        boost::asio::io_context context;
        keep_alive(context.get_executor(), watch);
        context.poll();
    }
    EXPECT_EQ(watch.use_count(), 1);
}

}  // namespace
}  // namespace korvel::control
