// Frames that the JSON layer reads but the session must refuse: nested past the limit, or
// holding a record member twice. Each is dropped with its diagnostic, the session kept.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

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

// Gives `levels` opening brackets, then as many closing ones, so 3 yields [[[]]]: three nested
// arrays with the innermost empty.
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Builds the frame text by splicing. `name` goes between quotes with no escaping and `payload` is
// pasted raw, so callers pass a plain name and payload text that is already JSON.
std::string event_with_payload(std::string_view name, std::string_view payload) {
    return R"({"type":"event","event":")" + std::string(name) + R"(","payload":)" +
           std::string(payload) + "}";
}

// Runs an answer command for module sip on the runtime executor. The future becomes ready when the
// session settles the command with a reply or a timeout; meanwhile the test plays the peer and
// reads the command frame to learn its id.
std::future<Result<Json>> start_answer(const std::shared_ptr<Session>& session) {
    return asio::co_spawn(
        runtime_executor(),
        testing::awaited_command(session, Command{std::string("sip"), "answer", nullptr, nullptr}),
        asio::use_future);
}

class InboundFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Far beyond any busy machine's delay: no command here expires unless it is meant to.
        std::tie(session, connection) = open(Duration{60, 0});
    }

    // Every session opened is kept in `sessions`, so TearDown waits for each one to close,
    // including extra sessions a test opens for itself. All of them report to the one `events`
    // sink, and the server end is handed back for the test to drive.
    std::pair<std::shared_ptr<Session>, std::optional<testing::PeerConnection>> open(
        Duration reply_timeout) {
        auto [client, server] = testing::connect_plain(*peer);
        auto opened = Session::start(std::move(client), make_request_counter(), reply_timeout,
                                     testing::default_idle_timeout, events);
        sessions.push_back(opened);
        return {opened, std::move(server)};
    }

    // The test's end of the connection and the peer go first, so the sessions lose their transport
    // before their closed() results are awaited.
    void TearDown() override {
        connection.reset();
        peer.reset();
        for (const auto& opened : sessions) testing::run_blocking(opened->closed());
    }

    // The next event the sink receives, after every frame sent before it on `server` was
    // handled.
    std::optional<EventFrame> next_event_after_marker(testing::PeerConnection& server) {
        // The Marker event acts as a barrier: when it comes out of the sink, every earlier frame
        // on the same connection has already been handled, whether delivered or dropped.
        EXPECT_TRUE(server.send_text(event_with_payload("Marker", "null")));
        return events->next();
    }
    std::optional<EventFrame> next_event_after_marker() {
        return next_event_after_marker(*connection);
    }

    std::vector<testing::CapturedEvent> warnings(std::string_view message) {
        auto found = capture.sink().with_message(message);
        // Every captured entry with this message must be a warning, not just the first one.
        for (const auto& event : found) EXPECT_EQ(event.level, Level::Warn);
        return found;
    }

    testing::ScopedCapture capture;
    // Held by pointer so TearDown can destroy the peer before it waits on the sessions.
    std::unique_ptr<testing::TestPeer> peer = std::make_unique<testing::TestPeer>();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::vector<std::shared_ptr<Session>> sessions;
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

    // json_nesting_limit arrays inside the frame object is one level too deep, and 58000 is far
    // past the limit. Captured diagnostics are cleared on each pass, so exactly one warning
    // belongs to each frame.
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
    // The rest of a reply frame after the id's value, with status given twice; each use prepends
    // {"id":" and an id.
    const std::string twice = R"(","type":"reply","status":"ok","status":"error","result":1})";
    // The command keeps waiting past the dropped reply, and its own reply still ends it.
    auto waiting = start_answer(session);
    const auto waiting_id = Json::parse(connection->read_text().value()).at("id");
    ASSERT_TRUE(connection->send_text(R"({"id":")" + waiting_id.get<std::string>() + twice));
    auto marker = next_event_after_marker();
    ASSERT_TRUE(marker);
    // A zero wait only checks the state: the dropped reply left the command pending.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_TRUE(connection->send_text(
        Json{{"id", waiting_id}, {"type", "reply"}, {"status", "ok"}, {"result", 2}}.dump()));
    ASSERT_EQ(waiting.wait_for(testing::default_wait), std::future_status::ready);
    auto answered = waiting.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 2);

    // With no other reply, it runs out its reply timeout: a short one, on a session of its
    // own.
    auto [expiring, expiring_server] = open(Duration::from_millis(200));
    auto sent = start_answer(expiring);
    const auto sent_id = Json::parse(expiring_server->read_text().value()).at("id");
    ASSERT_TRUE(expiring_server->send_text(R"({"id":")" + sent_id.get<std::string>() + twice));
    ASSERT_EQ(sent.wait_for(testing::default_wait), std::future_status::ready);
    auto outcome = sent.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().fmt(), "timed out awaiting a reply after 200ms");
    ASSERT_TRUE(next_event_after_marker(*expiring_server));
    auto found = warnings("control: unparseable reply frame");
    // Two warnings, one for each session's reply with `status` twice. Capture is never cleared in
    // this test, so both are still held.
    ASSERT_EQ(found.size(), 2u);
    for (const auto& warning : found) EXPECT_EQ(warning.field("error"), "duplicate field `status`");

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
