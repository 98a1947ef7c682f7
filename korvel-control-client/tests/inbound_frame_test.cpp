// Frames that the JSON layer reads but the session must refuse: nested past the limit, or
// holding a record member twice. Each is dropped with its diagnostic, the session kept.
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/control/session.hpp"
#include "korvel/control/support/runtime.hpp"
#include "support/awaited.hpp"
#include "support/capturing_sink.hpp"
#include "support/recording_event_sink.hpp"
#include "support/test_peer.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using diagnostics::Level;
using testing::RecordingEventSink;

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string event_with_payload(std::string_view name, std::string_view payload) {
    return R"({"type":"event","event":")" + std::string(name) + R"(","payload":)" +
           std::string(payload) + "}";
}

class InboundFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto [client, server] = testing::connect_plain(*peer);
        session = Session::start(std::move(client), make_request_counter(),
                                 Duration::from_millis(200), testing::default_idle_timeout, events);
        connection.emplace(std::move(server));
    }

    void TearDown() override {
        connection.reset();
        peer.reset();
        testing::run_blocking(session->closed());
    }

    // The next event the sink receives, after every frame sent before it was handled.
    std::optional<EventFrame> next_event_after_marker() {
        EXPECT_TRUE(connection->send_text(event_with_payload("Marker", "null")));
        return events->next();
    }

    std::vector<testing::CapturedEvent> warnings(std::string_view message) {
        auto found = capture.sink().with_message(message);
        for (const auto& event : found) EXPECT_EQ(event.level, Level::Warn);
        return found;
    }

    testing::ScopedCapture capture;
    std::unique_ptr<testing::TestPeer> peer = std::make_unique<testing::TestPeer>();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::shared_ptr<Session> session;
    std::optional<testing::PeerConnection> connection;
};

TEST_F(InboundFrameTest, NestingPastTheLimitIsAMalformedFrame) {
    // The frame object is the first level, so its payload has one fewer.
    ASSERT_TRUE(connection->send_text(
        event_with_payload("AtTheLimit", nested_arrays(json_nesting_limit - 1))));
    auto at_limit = events->next();
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->event, "AtTheLimit");

    for (std::size_t levels : {json_nesting_limit, std::size_t{58000}}) {
        SCOPED_TRACE(levels);
        capture.sink().clear();
        ASSERT_TRUE(connection->send_text(event_with_payload("TooDeep", nested_arrays(levels))));
        auto next = next_event_after_marker();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->event, "Marker");
        auto found = warnings("control: malformed inbound frame — dropping");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].field("error"), "JSON nesting deeper than 128 levels is not accepted");
    }
    EXPECT_FALSE(session->is_closed());
}

TEST_F(InboundFrameTest, AReplyWithAMemberTwiceIsDroppedAndItsCommandTimesOut) {
    auto sent = asio::co_spawn(
        runtime_executor(),
        testing::awaited_command(session, Command{std::string("sip"), "answer", nullptr, nullptr}),
        asio::use_future);
    ASSERT_TRUE(connection->read_text());
    ASSERT_TRUE(connection->send_text(
        R"({"id":"c-1","type":"reply","status":"ok","status":"error","result":1})"));
    ASSERT_EQ(sent.wait_for(testing::default_wait), std::future_status::ready);
    auto outcome = sent.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().fmt(), "timed out awaiting a reply after 200ms");
    auto found = warnings("control: unparseable reply frame");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].field("error"), "duplicate field `status`");

    ASSERT_TRUE(connection->send_text(R"({"type":"event","event":"X","event":"Y"})"));
    auto next = next_event_after_marker();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->event, "Marker");
    auto event_found = warnings("control: unparseable event frame");
    ASSERT_EQ(event_found.size(), 1u);
    EXPECT_EQ(event_found[0].field("error"), "duplicate field `event`");
    EXPECT_FALSE(session->is_closed());
}

}  // namespace
}  // namespace korvel::control
