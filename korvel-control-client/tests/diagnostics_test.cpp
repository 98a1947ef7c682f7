// The facade's one sink: what it receives, and what no sink or a replaced one receives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/control/support/diagnostics.hpp"
#include "support/capturing_sink.hpp"
#include "support/timeout_factor.hpp"

namespace korvel::control {
namespace {

using diagnostics::Level;
namespace target = diagnostics::target;

constexpr Level every_level[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn};

std::vector<std::string> messages(const testing::CapturingSink& sink) {
    std::vector<std::string> found;
    for (const auto& event : sink.events()) found.push_back(event.target + " " + event.message);
    return found;
}

void emit_every_level(std::string_view where) {
    diagnostics::emit(Level::Trace, where, "trace");
    diagnostics::emit(Level::Debug, where, "debug");
    diagnostics::emit(Level::Info, where, "info");
    diagnostics::emit(Level::Warn, where, "warn");
}

std::vector<std::string> every_level_of(std::string_view where) {
    const std::string prefix = std::string(where) + " ";
    return {prefix + "trace", prefix + "debug", prefix + "info", prefix + "warn"};
}

TEST(DiagnosticsSink, AnInstalledSinkTakesEveryLevelOfEveryTarget) {
    testing::ScopedCapture capture;
    std::vector<std::string> expected;
    for (auto where : {target::session, target::client, target::server, target::sip,
                       std::string_view("elsewhere")}) {
        emit_every_level(where);
        for (auto& message : every_level_of(where)) expected.push_back(std::move(message));
    }
    EXPECT_EQ(messages(capture.sink()), expected);
    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t index = 0; index < events.size(); ++index)
        EXPECT_EQ(events[index].level, every_level[index % 4]) << expected[index];
}

TEST(DiagnosticsSink, AnEventKeepsItsFieldsInOrderWithAnAbsentValueAbsent) {
    testing::ScopedCapture capture;
    diagnostics::emit(Level::Debug, target::sip, "fields",
                      {{"channel", "ch-7"}, {"other", std::nullopt}, {"empty", ""}});
    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                    {"channel", "ch-7"}, {"other", std::nullopt}, {"empty", ""}}));
}

// Each case installs sinks in turn (an index into two sinks, or nullopt for a removal), then
// emits every level; only `receiver`, if any, may receive it.
struct SinkChange {
    const char* name;
    std::vector<std::optional<std::size_t>> installs;
    std::optional<std::size_t> receiver;
};

TEST(DiagnosticsSink, OnlyTheSinkInstalledLastReceives) {
    const std::vector<SinkChange> cases{
        {"replaced", {0, 1}, 1},
        {"removed", {0, std::nullopt}, std::nullopt},
        {"installed after a removal", {0, std::nullopt, 1}, 1},
        {"the replacement removed", {0, 1, std::nullopt}, std::nullopt},
        {"the first installed again", {0, 1, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<testing::CapturingSink>> sinks;
        for (int index = 0; index < 2; ++index)
            sinks.push_back(std::make_shared<testing::CapturingSink>());
        for (const auto& install : c.installs)
            diagnostics::set_sink(install ? sinks[*install] : nullptr);
        emit_every_level(target::session);
        EXPECT_EQ(diagnostics::detail::sink_installed.load(), c.receiver.has_value());
        diagnostics::set_sink(nullptr);

        for (std::size_t index = 0; index < sinks.size(); ++index) {
            const auto expected =
                c.receiver == index ? every_level_of(target::session) : std::vector<std::string>{};
            EXPECT_EQ(messages(*sinks[index]), expected) << "sink " << index;
        }
    }
}

class CountingSink : public diagnostics::Sink {
  public:
    explicit CountingSink(std::atomic<long>& count) : count_(count) {}
    void record(const diagnostics::Event&) override {
        count_.fetch_add(1, std::memory_order_relaxed);
    }

  private:
    std::atomic<long>& count_;
};

bool wait_until_at_least(const std::atomic<long>& count, long wanted) {
    const auto deadline =
        std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
    while (count.load(std::memory_order_relaxed) < wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Threads that emit until stopped, each counting what it emitted.
class Emitters {
  public:
    explicit Emitters(int count) : emitted_(count, 0) {
        for (int index = 0; index < count; ++index) {
            threads_.emplace_back([this, index] {
                while (!stop_.load(std::memory_order_relaxed)) {
                    diagnostics::emit(Level::Trace, target::session, "busy");
                    ++emitted_[index];
                }
            });
        }
    }
    ~Emitters() { stop(); }

    // Stops and joins them; the number of events they emitted.
    long stop() {
        stop_.store(true, std::memory_order_relaxed);
        threads_.clear();
        long total = 0;
        for (long count : emitted_) total += count;
        return total;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<long> emitted_;
    std::vector<std::jthread> threads_;
};

// A sink replaced while other threads emit: every event reaches the old sink or the new one,
// none is lost or taken twice, and the old sink lives until the events it was handed are in.
TEST(DiagnosticsSink, ASinkReplacedWhileThreadsEmitLosesNoEvent) {
    std::atomic<long> first_count{0}, second_count{0};
    diagnostics::set_sink(std::make_shared<CountingSink>(first_count));
    struct RemoveAtEnd {
        ~RemoveAtEnd() { diagnostics::set_sink(nullptr); }
    } remove_at_end;
    Emitters emitters(4);

    ASSERT_TRUE(wait_until_at_least(first_count, 1000));
    // The only reference to the first sink goes here, while the emitters may be inside it.
    diagnostics::set_sink(std::make_shared<CountingSink>(second_count));
    ASSERT_TRUE(wait_until_at_least(second_count, 1000));
    const long emitted = emitters.stop();
    EXPECT_EQ(first_count.load() + second_count.load(), emitted);
}

}  // namespace
}  // namespace korvel::control
