// What a session makes of the messages it reads as they arrive on the wire: their size
// limit, their fragments and the control frames between them, text that is not UTF-8, and
// what a message cut short leaves behind.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "korvel/control/session.hpp"
#include "korvel/control/support/runtime.hpp"
#include "support/awaited.hpp"
#include "support/capturing_sink.hpp"
#include "support/command_outcomes.hpp"
#include "support/event_payload.hpp"
#include "support/recording_event_sink.hpp"
#include "support/test_peer.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using testing::frame_bytes;
using testing::Opcode;
using testing::PeerConnection;
using testing::PeerMessage;
using testing::TestPeer;

using testing::CommandFuture;
using testing::outcome;
using testing::read_command_id;

constexpr std::size_t mebibyte = 1024 * 1024;

// Far beyond any wait of these tests: a command that fails did so because the session closed.
const Duration unbounded_reply = Duration::from_millis(600'000);

CommandFuture start_command(const std::shared_ptr<Session>& session) {
    return asio::co_spawn(
        runtime_executor(),
        testing::awaited_command(session, Command{std::string("sip"), "answer", nullptr, nullptr}),
        asio::use_future);
}

std::string reply_text(std::string_view id) {
    return Json{{"id", id}, {"type", "reply"}, {"status", "ok"}}.dump();
}

constexpr std::string_view big_head = R"({"type":"event","event":"Big","payload":")";
constexpr std::string_view big_tail = R"("})";

// An event frame of exactly `size` bytes, whose payload is a string of 'x'.
std::string event_of_size(std::size_t size) {
    std::string text(big_head);
    text.append(size - big_head.size() - big_tail.size(), 'x');
    text.append(big_tail);
    return text;
}

// The frames of one text message cut into `count` fragments of about the same size.
std::vector<std::string> fragments_of(std::string_view text, std::size_t count) {
    std::vector<std::string> frames;
    const std::size_t step = (text.size() + count - 1) / count;
    for (std::size_t at = 0; at < text.size(); at += step) {
        const bool last = at + step >= text.size();
        frames.push_back(frame_bytes(at == 0 ? Opcode::Text : Opcode::Continuation, last,
                                     text.substr(at, step)));
    }
    return frames;
}

class SessionMessagesTest : public ::testing::Test {
  protected:
    struct Opened {
        std::shared_ptr<Session> session;
        PeerConnection server;
    };

    Opened open() {
        auto [client, server] = testing::connect_plain(*peer);
        auto session = Session::start(std::move(client), make_request_counter(), unbounded_reply,
                                      testing::default_idle_timeout, events);
        opened.push_back(session);
        return Opened{session, std::move(server)};
    }

    // The session closed for the read error `error`, and failed the command in flight.
    void expect_dropped_for(Opened& opened, CommandFuture& waiting, websocket::error error) {
        auto failed = outcome(waiting);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().fmt(), "control connection is closed");
        testing::run_blocking(opened.session->closed());
        const auto errors = capture.sink().with_message("control: read error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].field("error"), boost::system::error_code(error).message());
    }

    void TearDown() override {
        peer.reset();
        for (const auto& session : opened) testing::run_blocking(session->closed());
    }

    testing::ScopedCapture capture;
    std::unique_ptr<TestPeer> peer = std::make_unique<TestPeer>();
    std::shared_ptr<testing::RecordingEventSink> events =
        std::make_shared<testing::RecordingEventSink>();
    std::vector<std::shared_ptr<Session>> opened;
};

TEST_F(SessionMessagesTest, AMessageUpToTheLimitArrivesWholeAndOneByteMoreDropsTheConnection) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t fragments;
        bool arrives;
    };
    const Case cases[] = {
        {"one frame at the limit", message_size_limit, 1, true},
        {"fragments adding up to the limit", message_size_limit, 16, true},
        {"one frame a byte over", message_size_limit + 1, 1, false},
        {"fragments adding up to a byte over", message_size_limit + 1, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink().clear();
        auto opened = open();
        auto waiting = start_command(opened.session);
        const std::string id = read_command_id(opened.server);
        // The client stops reading at the frame that goes over, so later ones may fail.
        for (const auto& frame : fragments_of(event_of_size(c.size), c.fragments))
            (void)opened.server.send_raw(frame);

        if (!c.arrives) {
            expect_dropped_for(opened, waiting, websocket::error::message_too_big);
            continue;
        }
        auto event = events->next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->event, "Big");
        // The payload's text: the string's quotes around the 'x's.
        const std::string& text = event->payload;
        ASSERT_TRUE(text.size() >= 2 && text.front() == '"' && text.back() == '"');
        const std::string_view payload = std::string_view(text).substr(1, text.size() - 2);
        EXPECT_EQ(payload.size(), c.size - big_head.size() - big_tail.size());
        EXPECT_EQ(payload.find_first_not_of('x'), std::string::npos);
        // And the connection goes on.
        ASSERT_TRUE(opened.server.send_text(reply_text(id)));
        EXPECT_TRUE(outcome(waiting));
    }
}

TEST_F(SessionMessagesTest, TextThatIsNotUtf8DropsTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ends_the_message = false;
    };
    const Case cases[] = {
        {"a lone continuation byte", "\x80"},
        {"an overlong encoding of '/'", "\xC0\xAF"},
        {"a UTF-16 surrogate", "\xED\xA0\x80"},
        {"a code point beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"a character cut off by the end of the message", "\xE2\x82", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink().clear();
        auto opened = open();
        auto waiting = start_command(opened.session);
        read_command_id(opened.server);
        std::string text = R"({"type":"event","event":"Bad","payload":")" + c.bytes;
        if (!c.ends_the_message) text += R"("})";
        ASSERT_TRUE(opened.server.send_raw(frame_bytes(Opcode::Text, true, text)));

        expect_dropped_for(opened, waiting, websocket::error::bad_frame_payload);
        auto close = opened.server.next();
        ASSERT_EQ(close.kind, PeerMessage::Kind::Close) << close.data;
        EXPECT_EQ(close.close_code,
                  std::optional<std::uint16_t>(websocket::close_code::bad_payload));
    }
}

TEST_F(SessionMessagesTest, AMessageArrivesWholeWhateverComesBetweenItsFragments) {
    // A character of four bytes cut in two by the fragment boundary, and a ping between them.
    const std::string payload = "caf\xC3\xA9 \xF0\x9F\x93\x9E ok";
    const std::string text =
        Json{{"type", "event"}, {"event", "Split"}, {"payload", payload}}.dump();
    const std::size_t cut = text.find("\xF0\x9F") + 2;
    auto opened = open();
    ASSERT_TRUE(opened.server.send_raw(frame_bytes(Opcode::Text, false, text.substr(0, cut))));
    ASSERT_TRUE(opened.server.send_raw(frame_bytes(Opcode::Ping, true, "between")));
    ASSERT_TRUE(opened.server.send_raw(frame_bytes(Opcode::Continuation, true, text.substr(cut))));

    auto event = events->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "Split");
    EXPECT_EQ(testing::payload_of(*event), payload);
    EXPECT_EQ(opened.server.wait_for_pongs(1), 1u);
    EXPECT_FALSE(opened.session->is_closed());
}

// A sink that says when the session's reader, the last to hold it, has let it go.
class ReleaseSignal final : public SessionEventSink {
  public:
    explicit ReleaseSignal(std::promise<void>& released) : released_(released) {}
    ~ReleaseSignal() override { released_.set_value(); }
    void dispatch_event(EventFrame, const std::shared_ptr<CallTransport>&) override {}

  private:
    std::promise<void>& released_;
};

// What the process holds in memory once malloc has given back what it keeps free.
std::size_t resident_bytes() {
    malloc_trim(0);
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) throw std::runtime_error("cannot read /proc/self/statm");
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2) throw std::runtime_error("cannot read /proc/self/statm");
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A sanitizer brings its own allocator and keeps shadow memory for what was touched: the
// resident set then measures the sanitizer rather than the C library's malloc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

enum class Cut { ByTheLimit, ByAReset, ByAClose };

struct UnfinishedMessage {
    const char* name;
    std::size_t fragments;  // of a mebibyte each
    Cut cut;
};

void PrintTo(const UnfinishedMessage& message, std::ostream* out) {
    *out << message.name;
}

class AnUnfinishedMessage : public ::testing::TestWithParam<UnfinishedMessage> {};

// Each round is a connection whose reader has assembled most of a message when the
// connection ends. What it assembled must go with it: a process whose connections drop now
// and then must not grow by a message each time.
TEST_P(AnUnfinishedMessage, LeavesNothingBehindOnceItsSessionEnds) {
    if (sanitized) GTEST_SKIP() << "the resident set measures the sanitizer's allocator here";
    const auto& c = GetParam();
    TestPeer peer;
    const std::string first = frame_bytes(Opcode::Text, false, std::string(mebibyte, 'x'));
    const std::string next = frame_bytes(Opcode::Continuation, false, std::string(mebibyte, 'x'));
    auto round = [&] {
        std::promise<void> released;
        auto let_go = released.get_future();
        {
            auto [client, server] = testing::connect_plain(peer);
            auto session = Session::start(std::move(client), make_request_counter(),
                                          unbounded_reply, testing::default_idle_timeout,
                                          std::make_shared<ReleaseSignal>(released));
            bool sent = server.send_raw(first);
            for (std::size_t i = 1; i < c.fragments && sent; ++i) sent = server.send_raw(next);
            if (c.cut != Cut::ByTheLimit) {
                // Answered once the client has read every fragment before it.
                ASSERT_TRUE(server.send_raw(frame_bytes(Opcode::Ping, true, {})));
                ASSERT_EQ(server.wait_for_pongs(1), 1u);
                if (c.cut == Cut::ByAReset) server.reset_tcp();
                if (c.cut == Cut::ByAClose) server.close_tcp();
            }
            testing::run_blocking(session->closed());
        }
        ASSERT_EQ(let_go.wait_for(testing::default_wait), std::future_status::ready);
    };

    // The first round settles what any first connection costs.
    round();
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 4; ++i) round();
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + 8 * mebibyte)
        << "grew by " << (after - before) / mebibyte << " MiB over four rounds";
}

INSTANTIATE_TEST_SUITE_P(Session, AnUnfinishedMessage,
                         ::testing::Values(UnfinishedMessage{"OverTheLimit", 20, Cut::ByTheLimit},
                                           UnfinishedMessage{"CutByAReset", 8, Cut::ByAReset},
                                           UnfinishedMessage{"CutByAClose", 8, Cut::ByAClose}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::control
