#include "korvel/control/session.hpp"

#include <algorithm>
#include <atomic>
#include <format>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>

#include "korvel/control/support/runtime.hpp"
#include "support/awaited.hpp"
#include "support/capturing_sink.hpp"
#include "support/command_outcomes.hpp"
#include "support/event_payload.hpp"
#include "support/recording_event_sink.hpp"
#include "support/test_peer.hpp"
#include "support/tls_certificates.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using diagnostics::Level;
using testing::CapturedEvent;
using testing::PeerConnection;
using testing::PeerMessage;
using testing::RecordingEventSink;
using testing::TestPeer;
using namespace std::chrono_literals;

using testing::CommandFuture;
using testing::outcome;
using testing::read_command_id;

CommandFuture start_command(const std::shared_ptr<Session>& session, std::string verb,
                            Json target = nullptr, Json args = nullptr,
                            std::optional<std::string> module = std::string("sip")) {
    return asio::co_spawn(
        runtime_executor(),
        testing::awaited_command(session, Command{std::move(module), std::move(verb),
                                                  std::move(target), std::move(args)}),
        asio::use_future);
}

// The same command sent with a handler, from the test's thread, instead of a coroutine.
CommandFuture start_with_handler(const std::shared_ptr<Session>& session, std::string verb) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    session->send_command(
        Command{std::string("sip"), std::move(verb), nullptr, nullptr},
        [promise](Result<Json> outcome) { promise->set_value(std::move(outcome)); });
    return future;
}

std::string reply_text(std::string_view id, Json result) {
    Json reply{{"id", id}, {"type", "reply"}, {"status", "ok"}};
    if (!result.is_null()) reply["result"] = std::move(result);
    return reply.dump();
}

std::string event_text(std::string_view name, Json payload = 0) {
    return Json{{"type", "event"}, {"event", name}, {"payload", std::move(payload)}}.dump();
}

class SessionTest : public ::testing::Test {
  protected:
    struct Opened {
        std::shared_ptr<Session> session;
        PeerConnection server;
    };

    Opened open(Duration reply_timeout = Duration::from_millis(5000)) {
        auto [client, server] = testing::connect_plain(*peer);
        auto session = Session::start(std::move(client), counter, reply_timeout,
                                      testing::default_idle_timeout, events);
        opened.push_back(session);
        return Opened{session, std::move(server)};
    }

    // Every frame sent before returns has been handled once the marker event arrives.
    void sync(PeerConnection& server) {
        const int marker = ++markers;
        ASSERT_TRUE(server.send_text(event_text("Marker", marker)));
        auto frame = events->next();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->event, "Marker");
        ASSERT_EQ(testing::payload_of(*frame), marker);
    }

    std::vector<CapturedEvent> captured(std::string_view message) {
        return capture.sink().with_message(message);
    }

    void TearDown() override {
        // Let every reader see its connection end before the capture goes away.
        peer.reset();
        for (const auto& session : opened) testing::run_blocking(session->closed());
    }

    testing::ScopedCapture capture;
    std::unique_ptr<TestPeer> peer = std::make_unique<TestPeer>();
    std::shared_ptr<RequestCounter> counter = make_request_counter();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::vector<std::shared_ptr<Session>> opened;
    int markers = 0;
};

TEST_F(SessionTest, CommandIdsComeFromOneCounterSharedBySessions) {
    auto first = open();
    auto second = open();

    auto answer = start_command(first.session, "answer", Json{{"channel", "ch-1"}});
    auto text = first.server.read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"id":"c-1","type":"command","module":"sip","verb":"answer",)"
                     R"("target":{"channel":"ch-1"},"args":null})");
    ASSERT_TRUE(first.server.send_text(reply_text("c-1", nullptr)));
    auto answered = outcome(answer);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->is_null());

    auto describe = start_command(second.session, "describe", nullptr, nullptr, std::nullopt);
    EXPECT_EQ(read_command_id(second.server), "c-2");
    ASSERT_TRUE(second.server.send_text(reply_text("c-2", Json{{"app", "demo"}})));
    auto described = outcome(describe);
    ASSERT_TRUE(described);
    EXPECT_EQ(*described, (Json{{"app", "demo"}}));

    auto traced = captured("control: sending command");
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0].level, Level::Trace);
    EXPECT_EQ(traced[0].target, "korvel_control_client::session");
    EXPECT_EQ(traced[0].field("id"), "c-1");
    EXPECT_EQ(traced[1].field("id"), "c-2");
}

TEST_F(SessionTest, RepliesAreMatchedByIdInAnyOrder) {
    auto [session, server] = open();
    std::vector<CommandFuture> futures;
    for (int i = 0; i < 3; ++i) futures.push_back(start_command(session, "get_header"));
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(read_command_id(server));

    for (auto id = ids.rbegin(); id != ids.rend(); ++id)
        ASSERT_TRUE(server.send_text(reply_text(*id, Json{{"for", *id}})));

    // Each command gets the reply carrying its own id, whatever the arrival order.
    std::vector<std::string> answered;
    for (auto& future : futures) {
        auto result = outcome(future);
        ASSERT_TRUE(result);
        answered.push_back(result->at("for").get<std::string>());
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"c-1", "c-2", "c-3"}));
}

TEST_F(SessionTest, RefusalsAndErrorRepliesBecomeRejected) {
    struct Case {
        Json reply_members;
        ControlErrorCode code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{{"status", "error"}, {"error", {{"code", "not_found"}, {"message", "no such channel"}}}},
         ControlErrorCode::NotFound,
         "control command rejected (NotFound): no such channel"},
        {{{"status", "error"}},
         ControlErrorCode::ProtocolError,
         "control command rejected (ProtocolError): error reply without an error body"},
    };
    auto [session, server] = open();
    for (const auto& c : cases) {
        auto future = start_command(session, "hangup");
        Json reply = c.reply_members;
        reply["id"] = read_command_id(server);
        reply["type"] = "reply";
        ASSERT_TRUE(server.send_text(reply.dump()));
        auto result = outcome(future);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ClientError::Kind::Rejected);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().fmt(), c.text);
    }
}

TEST_F(SessionTest, UnansweredCommandTimesOutWithItsReplyTimeout) {
    struct Case {
        std::uint64_t millis;
        std::string text;
        bool wait;  // only the short ones are worth waiting out
    };
    const std::vector<Case> cases = {
        {10000, "timed out awaiting a reply after 10s", false},
        {1500, "timed out awaiting a reply after 1.5s", false},
        {250, "timed out awaiting a reply after 250ms", true},
        {0, "timed out awaiting a reply after 0ns", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto timeout = Duration::from_millis(c.millis);
        if (!c.wait) {
            EXPECT_EQ(ClientError::timeout(timeout).fmt(), c.text);
            continue;
        }
        auto [session, server] = open(timeout);
        const auto sent = std::chrono::steady_clock::now();
        auto future = start_command(session, "ring");
        auto result = outcome(future);
        const auto waited = std::chrono::steady_clock::now() - sent;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ClientError::Kind::Timeout);
        // The reply timeout runs out in full; a far bound above only tells it from a hang.
        EXPECT_GE(waited, std::chrono::milliseconds(c.millis));
        EXPECT_LT(waited, std::chrono::milliseconds(c.millis) + testing::scaled(2s));
        EXPECT_EQ(result.error().duration(), timeout);
        EXPECT_EQ(result.error().fmt(), c.text);
        // The frame still went out, and the session stays usable.
        EXPECT_TRUE(server.read_text());
        EXPECT_FALSE(session->is_closed());
    }
}

TEST_F(SessionTest, ReplyTimeoutBeyondTheClockWaitsWithoutLimit) {
    auto [session, server] = open(Duration{UINT64_MAX, 999'999'999});
    auto future = start_command(session, "answer");
    auto id = read_command_id(server);
    ASSERT_TRUE(server.send_text(reply_text(id, 7)));
    auto result = outcome(future);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 7);
}

TEST_F(SessionTest, PeerCloseFailsWaitingCommandsAndLaterOnesTakeNoId) {
    auto [session, server] = open();
    auto first = start_command(session, "answer");
    auto second = start_command(session, "ring");
    read_command_id(server);
    read_command_id(server);

    ASSERT_TRUE(server.send_close());
    for (auto* future : {&first, &second}) {
        auto result = outcome(*future);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ClientError::Kind::Closed);
        EXPECT_EQ(result.error().fmt(), "control connection is closed");
    }
    testing::run_blocking(session->closed());
    EXPECT_TRUE(session->is_closed());
    // A second waiter on a closed session completes at once.
    testing::run_blocking(session->closed());
    EXPECT_EQ(captured("control: peer closed the connection").size(), 1u);

    auto late = start_command(session, "hangup");
    auto refused = outcome(late);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Closed);

    // The refused command consumed no id: the next session continues at c-3.
    auto [next_session, next_server] = open();
    auto next = start_command(next_session, "answer");
    EXPECT_EQ(read_command_id(next_server), "c-3");
}

TEST_F(SessionTest, ClosedCompletesForEveryWaiter) {
    auto [session, server] = open();
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(asio::co_spawn(runtime_executor(), session->closed(), asio::use_future));
    EXPECT_EQ(waiters[0].wait_for(50ms), std::future_status::timeout);
    session->close();
    session->close();
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter.wait_for(testing::default_wait), std::future_status::ready);
    EXPECT_TRUE(session->is_closed());
}

TEST_F(SessionTest, LateAndDuplicateRepliesAreDroppedWithADebugEvent) {
    // A short reply timeout where the timeout is the point, and one far beyond any busy
    // machine's delay for the command that must be answered.
    auto expiring = open(Duration::from_millis(50));
    auto lasting = open(Duration::from_millis(60'000));
    auto expired = start_command(expiring.session, "answer");
    const auto expired_id = read_command_id(expiring.server);
    ASSERT_FALSE(outcome(expired));

    auto answered = start_command(lasting.session, "ring");
    const auto answered_id = read_command_id(lasting.server);
    ASSERT_TRUE(lasting.server.send_text(reply_text(answered_id, 1)));
    ASSERT_TRUE(outcome(answered));

    ASSERT_TRUE(expiring.server.send_text(reply_text(expired_id, 2)));
    sync(expiring.server);
    ASSERT_TRUE(lasting.server.send_text(reply_text(answered_id, 3)));
    ASSERT_TRUE(lasting.server.send_text(reply_text("c-999", 4)));
    sync(lasting.server);

    auto dropped = captured("control: reply for unknown/expired id — dropping");
    ASSERT_EQ(dropped.size(), 3u);
    for (const auto& event : dropped) EXPECT_EQ(event.level, Level::Debug);
    EXPECT_EQ(dropped[0].field("id"), expired_id);
    EXPECT_EQ(dropped[1].field("id"), answered_id);
    EXPECT_EQ(dropped[2].field("id"), "c-999");
    for (const auto& event : capture.sink().events()) EXPECT_NE(event.level, Level::Warn);
}

TEST_F(SessionTest, ReplyToAnAbandonedWaitIsDroppedSilently) {
    auto [session, server] = open();
    auto strand = asio::make_strand(runtime_executor());
    asio::cancellation_signal cancel;
    auto future = asio::co_spawn(
        strand, testing::awaited_command(session, Command{"sip", "answer", nullptr, nullptr}),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    const auto id = read_command_id(server);
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(future.wait_for(testing::default_wait), std::future_status::ready);
    EXPECT_NO_THROW(future.get());

    // The entry stays until the session closes, so the reply finds it and goes nowhere.
    ASSERT_TRUE(server.send_text(reply_text(id, 1)));
    sync(server);
    EXPECT_TRUE(captured("control: reply for unknown/expired id — dropping").empty());
    EXPECT_FALSE(session->is_closed());
}

TEST_F(SessionTest, FramesThatAreNotRoutedAreSkippedWithTheirEvent) {
    struct Case {
        std::string name;
        std::optional<std::string> text;  // nullopt: a binary message
        Level level;
        std::string message;
        std::string field;
        std::optional<std::string> value;  // nullopt: the field has no value
    };
    const std::vector<Case> cases = {
        {"binary", std::nullopt, Level::Warn, "control: ignoring unexpected binary frame", "", {}},
        {"array", "[1,2]", Level::Debug, "control: ignoring frame of unknown type", "other", {}},
        {"command", R"({"type":"command","id":"c-1"})", Level::Debug,
         "control: ignoring frame of unknown type", "other", "command"},
        {"numeric type",
         R"({"type":3})",
         Level::Debug,
         "control: ignoring frame of unknown type",
         "other",
         {}},
        {"no type",
         R"({"id":"c-1"})",
         Level::Debug,
         "control: ignoring frame of unknown type",
         "other",
         {}},
        {"case differs", R"({"type":"Reply"})", Level::Debug,
         "control: ignoring frame of unknown type", "other", "Reply"},
        {"not json", "{not json", Level::Warn, "control: malformed inbound frame — dropping",
         "error", "*"},
        {"bad reply", R"({"type":"reply","id":5,"status":"ok"})", Level::Warn,
         "control: unparseable reply frame", "error", "*"},
        {"bad event", R"({"type":"event","channel":"ch-1"})", Level::Warn,
         "control: unparseable event frame", "error", "*"},
    };
    auto [session, server] = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink().clear();
        ASSERT_TRUE(c.text ? server.send_text(*c.text) : server.send_binary("\x01\x02"));
        sync(server);  // also shows that no event came of it

        auto found = captured(c.message);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, c.level);
        EXPECT_EQ(found[0].target, "korvel_control_client::session");
        if (c.field.empty()) {
            EXPECT_TRUE(found[0].fields.empty());
        } else if (c.value == "*") {
            EXPECT_FALSE(found[0].field(c.field).value_or("").empty());
        } else {
            EXPECT_TRUE(found[0].has_field(c.field));
            EXPECT_EQ(found[0].field(c.field), c.value);
        }
    }
    EXPECT_FALSE(session->is_closed());
}

TEST_F(SessionTest, EventsReachTheSinkInFrameOrder) {
    auto [session, server] = open();
    ASSERT_TRUE(
        server.send_text(R"({"type":"event","event":"StasisStart","channel":"ch-1","app":"demo",)"
                         R"("call_id":"k-1","sip_call_id":"abc@host","payload":{"n":1}})"));
    ASSERT_TRUE(server.send_binary("skipped"));
    ASSERT_TRUE(server.send_text(R"({"type":"event","event":"ChannelDtmfReceived"})"));
    ASSERT_TRUE(server.send_text("[]"));
    ASSERT_TRUE(server.send_text(event_text("StasisEnd", Json{{"n", 3}})));

    auto first = events->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "StasisStart");
    EXPECT_EQ(first->channel, "ch-1");
    EXPECT_EQ(first->app, "demo");
    EXPECT_EQ(first->call_id, "k-1");
    EXPECT_EQ(first->sip_call_id, "abc@host");
    EXPECT_EQ(testing::payload_of(*first), (Json{{"n", 1}}));

    auto second = events->next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->event, "ChannelDtmfReceived");
    EXPECT_FALSE(second->channel);
    EXPECT_TRUE(testing::payload_of(*second).is_null());

    auto third = events->next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->event, "StasisEnd");
    EXPECT_EQ(testing::payload_of(*third), (Json{{"n", 3}}));
}

// Frames that arrive together are read from one buffer, most of them without waiting for
// the socket; each still reaches the sink once, in order, and a command still gets its reply.
void expect_burst_whole_and_in_order(const std::shared_ptr<Session>& session,
                                     PeerConnection& server, RecordingEventSink& events) {
    constexpr int count = 3000;
    std::string burst;
    for (int n = 0; n < count; ++n) {
        const std::string text = event_text("ChannelDtmfReceived", Json{{"n", n}});
        ASSERT_LT(text.size(), 126u);
        burst += '\x81';  // FIN, text; unmasked from the server, short length
        burst += static_cast<char>(text.size());
        burst += text;
    }
    ASSERT_TRUE(server.send_raw(burst));

    for (int n = 0; n < count; ++n) {
        auto frame = events.next();
        ASSERT_TRUE(frame) << "frame " << n;
        ASSERT_EQ(testing::payload_of(*frame), (Json{{"n", n}}));
    }
    auto reply = start_command(session, "answer");
    ASSERT_TRUE(server.send_text(reply_text(read_command_id(server), nullptr)));
    EXPECT_TRUE(outcome(reply));
}

TEST_F(SessionTest, AFrameBurstReachesTheSinkWholeAndInOrder) {
    auto [session, server] = open();
    expect_burst_whole_and_in_order(session, server, *events);
}

// A context that several threads run, outliving what runs there.
struct SeveralThreads {
    SeveralThreads() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { context.run(); });
    }
    ~SeveralThreads() {
        work.reset();
        threads.clear();
    }

    asio::io_context context{4};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::jthread> threads;
};

// Off the connection lanes a session keeps to a strand of its own: its reader and its writer
// never run at once, and frames keep their order.
TEST_F(SessionTest, ASessionOnAContextOfSeveralThreadsKeepsToOneStrand) {
    SeveralThreads pool;
    // The peer's end closes the connection, so that what runs on the pool finishes before it.
    struct EndPeerOnExit {
        std::unique_ptr<TestPeer>& peer;
        ~EndPeerOnExit() { peer.reset(); }
    } end_peer{peer};
    auto [client, server] = testing::connect_plain(*peer, std::string(control_subprotocol),
                                                   pool.context.get_executor());
    auto session = Session::start(std::move(client), counter, Duration::from_millis(5000),
                                  testing::default_idle_timeout, events);
    expect_burst_whole_and_in_order(session, server, *events);
    std::vector<CommandFuture> commands;
    for (int n = 0; n < 50; ++n) commands.push_back(start_command(session, "answer"));
    for (int n = 0; n < 50; ++n) {
        ASSERT_TRUE(server.send_text(reply_text(read_command_id(server), nullptr)));
        ASSERT_TRUE(server.send_text(event_text("ChannelDtmfReceived", Json{{"n", n}})));
    }
    for (auto& command : commands) EXPECT_TRUE(outcome(command));
    for (int n = 0; n < 50; ++n) {
        auto frame = events->next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(testing::payload_of(*frame), (Json{{"n", n}}));
    }
}

TEST_F(SessionTest, ReadErrorClosesTheSession) {
    auto [session, server] = open();
    auto waiting = start_command(session, "answer");
    read_command_id(server);
    // A frame header with a reserved opcode is a protocol violation.
    ASSERT_TRUE(server.send_raw(std::string("\x83\x00", 2)));

    auto result = outcome(waiting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Closed);
    testing::run_blocking(session->closed());
    auto errors = captured("control: read error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, Level::Debug);
    EXPECT_FALSE(errors[0].field("error").value_or("").empty());
}

TEST_F(SessionTest, WriterStopSendsOneEmptyCloseAndNothingAfterIt) {
    // Far beyond the test's run: only the close can end the commands.
    auto [session, server] = open(Duration::from_millis(60'000));
    auto before = start_command(session, "answer");
    EXPECT_EQ(read_command_id(server), "c-1");

    session->signal_writer_stop();
    auto after = start_command(session, "ring");
    auto later = start_command(session, "hangup");

    // At most one further message goes out after a stop: one the writer took in the same
    // wake-up as the stop. The one queued behind it never does; the Close comes next.
    auto close = server.next();
    if (close.kind == PeerMessage::Kind::Text) {
        EXPECT_EQ(Json::parse(close.data).at("id").get<std::string>(), "c-2");
        close = server.next();
    }
    ASSERT_EQ(close.kind, PeerMessage::Kind::Close) << close.data;
    EXPECT_FALSE(close.close_code);  // empty payload: no status code, no reason
    EXPECT_TRUE(close.close_reason.empty());

    testing::run_blocking(session->closed());
    for (auto* waiting : {&after, &later, &before}) {
        auto result = outcome(*waiting);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ClientError::Kind::Closed) << result.error().fmt();
    }
}

// The client side of TLS, trusting only the test CA. It lives until the process ends,
// because a session's tasks may still hold their stream after a test returns.
asio::ssl::context& client_tls_context(const std::string& ca_pem) {
    static asio::ssl::context context = [&] {
        asio::ssl::context made(asio::ssl::context::tls_client);
        made.add_certificate_authority(asio::buffer(ca_pem));
        made.set_verify_mode(asio::ssl::verify_peer);
        return made;
    }();
    return context;
}

const testing::TestCertificates& certificates() {
    static const testing::TestCertificates made = testing::make_test_certificates();
    return made;
}

TEST(SessionOverTlsTest, CarriesCommandsRepliesEventsAndTheCloseOverTls) {
    testing::PeerOptions options;
    options.tls = testing::make_server_tls_context(certificates().server_cert_pem,
                                                   certificates().server_key_pem);
    TestPeer peer(options);
    auto [client, server] = testing::connect_tls(peer, client_tls_context(certificates().ca_pem));
    auto events = std::make_shared<RecordingEventSink>();
    auto session =
        Session::start(std::move(client), make_request_counter(), Duration::from_millis(5000),
                       testing::default_idle_timeout, events);

    auto answer = start_command(session, "answer");
    EXPECT_EQ(read_command_id(server), "c-1");
    ASSERT_TRUE(server.send_text(reply_text("c-1", 5)));
    auto answered = outcome(answer);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 5);

    ASSERT_TRUE(server.send_text(event_text("StasisStart")));
    auto event = events->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "StasisStart");

    session->signal_writer_stop();
    auto close = server.next();
    ASSERT_EQ(close.kind, PeerMessage::Kind::Close) << close.data;
    EXPECT_FALSE(close.close_code);
    testing::run_blocking(session->closed());
}

TEST(SessionOverTlsTest, TestCertificatesAreTrustedOnlyThroughTheirCa) {
    testing::PeerOptions options;
    options.tls = testing::make_server_tls_context(certificates().self_signed_cert_pem,
                                                   certificates().self_signed_key_pem);
    TestPeer peer(options);
    try {
        testing::connect_tls(peer, client_tls_context(certificates().ca_pem));
        ADD_FAILURE() << "a self-signed certificate was trusted";
    } catch (const std::runtime_error& refused) {
        // Refused for the certificate, not for anything later in the opening.
        EXPECT_TRUE(std::string_view(refused.what())
                        .starts_with("tls handshake: certificate verify failed"))
            << refused.what();
    }
}

// A session on a connection of its own to a peer of its own, plain or over TLS, with the
// idle timeout under test.
class KeepAliveSession {
  public:
    KeepAliveSession(bool tls, Duration idle_timeout)
        : peer_(std::make_unique<TestPeer>(peer_options(tls))) {
        if (tls) {
            auto [client, server] =
                testing::connect_tls(*peer_, client_tls_context(certificates().ca_pem));
            start(std::move(client), std::move(server), idle_timeout);
        } else {
            auto [client, server] = testing::connect_plain(*peer_);
            start(std::move(client), std::move(server), idle_timeout);
        }
    }

    // The reader sees its connection end before the test's capture goes away.
    ~KeepAliveSession() {
        server.reset();
        peer_.reset();
        testing::run_blocking(session->closed());
    }

  private:
    std::unique_ptr<TestPeer> peer_;

  public:
    std::optional<PeerConnection> server;
    std::shared_ptr<Session> session;

  private:
    static testing::PeerOptions peer_options(bool tls) {
        testing::PeerOptions options;
        if (tls)
            options.tls = testing::make_server_tls_context(certificates().server_cert_pem,
                                                           certificates().server_key_pem);
        return options;
    }

    template <class Connection>
    void start(Connection client, PeerConnection accepted, Duration idle_timeout) {
        server.emplace(std::move(accepted));
        session = Session::start(std::move(client), make_request_counter(), Duration{60, 0},
                                 idle_timeout, std::make_shared<RecordingEventSink>());
    }
};

struct KeepAliveCase {
    std::string name;
    bool tls;
};
const KeepAliveCase keep_alive_cases[] = {{"plain", false}, {"tls", true}};

TEST(SessionKeepAliveTest, APeerThatStopsIsLostOnceTheIdleTimeoutPasses) {
    for (const auto& c : keep_alive_cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedCapture capture;
        // Long enough that a running peer answers the first pings in time on a busy machine.
        const auto idle = testing::scaled(std::chrono::milliseconds(2000));
        KeepAliveSession opened(c.tls, Duration::from_millis(idle.count()));
        auto& server = *opened.server;
        auto answered = start_command(opened.session, "answer");
        const auto id = read_command_id(server);
        // What the client reads last from the peer comes after this.
        const auto last_frame = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.send_text(reply_text(id, nullptr)));
        ASSERT_TRUE(outcome(answered));

        // The peer freezes with the connection open: the client's pings go unanswered, and
        // the lost connection fails the command long before its reply timeout would.
        auto waiting = start_command(opened.session, "ring");
        read_command_id(server);
        server.stop();
        auto result = outcome(waiting);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ClientError::Kind::Closed);
        EXPECT_TRUE(opened.session->is_closed());
        // Not before the idle timeout has passed since the last frame, pings unanswered.
        EXPECT_GE(std::chrono::steady_clock::now() - last_frame, idle);
        auto errors = capture.sink().with_message("control: read error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].field("error"),
                  boost::system::error_code(boost::beast::error::timeout).message());
    }
}

TEST(SessionKeepAliveTest, APeerThatAnswersPingsKeepsItsSessionThroughManyIdleTimeouts) {
    for (const auto& c : keep_alive_cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedCapture capture;
        // Long enough for the peer to answer each ping in time on a busy machine.
        KeepAliveSession opened(c.tls, testing::scaled(Duration{1, 500'000'000}));
        auto& server = *opened.server;
        // A ping goes out after each half idle timeout without a frame: the fourth comes two
        // idle timeouts after the session began to read, with nothing read since but pongs.
        ASSERT_GE(server.wait_for_pings(4, testing::scaled(20s)), 4u);
        auto answered = start_command(opened.session, "answer");
        ASSERT_TRUE(server.send_text(reply_text(read_command_id(server), 7)));
        auto reply = outcome(answered);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, 7);
        EXPECT_FALSE(opened.session->is_closed());
        EXPECT_TRUE(capture.sink().with_message("control: read error").empty());
    }
}

// Commands sent with a handler share the table, the ids and the close with coroutine
// commands; their deadlines are kept by the session.
TEST_F(SessionTest, AHandlerCommandGetsItsReplyTimeoutOrClose) {
    // Long enough that the answered commands' replies beat it on a busy machine too.
    auto [session, server] = open(Duration::from_millis(3000));
    auto answered = start_with_handler(session, "answer");
    auto coroutine = start_command(session, "ring");
    // The coroutine command takes its id when its body runs, so the order may vary.
    std::map<std::string, std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto text = server.read_text();
        ASSERT_TRUE(text);
        auto frame = Json::parse(*text);
        ids[frame.at("verb").get<std::string>()] = frame.at("id").get<std::string>();
    }
    ASSERT_TRUE(server.send_text(reply_text(ids["ring"], Json{{"for", "ring"}})));
    ASSERT_TRUE(server.send_text(reply_text(ids["answer"], Json{{"for", "answer"}})));

    auto reply = outcome(answered);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("for"), "answer");
    ASSERT_TRUE(outcome(coroutine));
    // Sent once the others are answered, so its deadline passes after theirs: by its
    // timeout the answered commands' deadlines have passed too.
    auto unanswered = start_with_handler(session, "hangup");
    read_command_id(server);
    auto late = outcome(unanswered);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().fmt(), "timed out awaiting a reply after 3s");
    // An answered command's deadline passing later fails nothing, and the session stays.
    EXPECT_FALSE(session->is_closed());

    auto waiting = start_with_handler(session, "ring");
    read_command_id(server);
    ASSERT_TRUE(server.send_close());
    auto closed = outcome(waiting);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ClientError::Kind::Closed);
    testing::run_blocking(session->closed());
    auto refused = start_with_handler(session, "answer");
    ASSERT_FALSE(outcome(refused));
}

TEST_F(SessionTest, OnlyTheUnansweredOfManyCommandsTimeOut) {
    // Which of five commands get no reply: the first, one between, the last, all but one.
    const std::vector<std::set<int>> cases = {{0}, {2}, {4}, {0, 1, 3, 4}};
    struct Round {
        Opened opened;
        std::vector<CommandFuture> futures;
        std::vector<std::string> ids;
    };
    // One session per case, all running at once, so that the reply timeout can be long
    // enough for the replies to beat it on a busy machine too.
    std::vector<Round> rounds;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        auto& round = rounds.emplace_back(Round{open(Duration::from_millis(3000)), {}, {}});
        for (int i = 0; i < 5; ++i)
            round.futures.push_back(start_with_handler(round.opened.session, "answer"));
        for (int i = 0; i < 5; ++i) round.ids.push_back(read_command_id(round.opened.server));
        for (int i = 4; i >= 0; --i) {
            if (!cases[c].contains(i)) {
                ASSERT_TRUE(round.opened.server.send_text(
                    reply_text(round.ids[i], Json{{"for", round.ids[i]}})));
            }
        }
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(::testing::PrintToString(cases[c]));
        auto& round = rounds[c];
        for (int i = 0; i < 5; ++i) {
            auto result = outcome(round.futures[i]);
            if (cases[c].contains(i)) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().kind(), ClientError::Kind::Timeout);
            } else {
                ASSERT_TRUE(result);
                EXPECT_EQ(result->at("for"), round.ids[i]);
            }
        }
        EXPECT_FALSE(round.opened.session->is_closed());
    }
}

TEST_F(SessionTest, AHandlerCommandWithoutADeadlineWaitsForItsReply) {
    auto [session, server] = open(Duration{UINT64_MAX, 999'999'999});
    auto future = start_with_handler(session, "answer");
    const auto id = read_command_id(server);
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(server.send_text(reply_text(id, nullptr)));
    EXPECT_TRUE(outcome(future));
}

// A delivered command's entry outlives its reply (a later command frees it): its handler
// still runs once, with its own reply, not again when the session closes, and is gone with
// the session.
TEST_F(SessionTest, EveryHandlerRunsOnceThroughRoundsOfRepliesAndTheClose) {
    struct Calls {
        std::atomic<int> count{0};
        std::promise<Result<Json>> first;
        std::promise<void> gone;
    };
    std::vector<std::unique_ptr<Calls>> calls;
    std::vector<std::future<Result<Json>>> outcomes;
    std::vector<std::future<void>> gone;
    auto [session, server] = open();
    auto start = [&] {
        auto* record = calls.emplace_back(std::make_unique<Calls>()).get();
        outcomes.push_back(record->first.get_future());
        gone.push_back(record->gone.get_future());
        // Shared by every copy of the handler: the last one to go says so.
        std::shared_ptr<Calls> handle(record, [](Calls* calls) { calls->gone.set_value(); });
        session->send_command(Command{std::string("sip"), "answer", nullptr, nullptr},
                              [handle](Result<Json> outcome) {
                                  if (handle->count.fetch_add(1) == 0)
                                      handle->first.set_value(std::move(outcome));
                              });
    };
    // Rounds of several sizes, each answered before the next starts.
    for (const int round : {1, 3, 8, 2}) {
        std::vector<std::string> ids;
        for (int i = 0; i < round; ++i) {
            start();
            ids.push_back(read_command_id(server));
        }
        for (const auto& id : ids) ASSERT_TRUE(server.send_text(reply_text(id, Json{{"for", id}})));
        for (std::size_t i = outcomes.size() - ids.size(); i < outcomes.size(); ++i)
            ASSERT_EQ(outcomes[i].wait_for(testing::default_wait), std::future_status::ready);
    }
    start();
    read_command_id(server);
    ASSERT_TRUE(server.send_close());
    testing::run_blocking(session->closed());
    session.reset();
    opened.clear();

    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(gone[i].wait_for(testing::default_wait), std::future_status::ready);
        EXPECT_EQ(calls[i]->count.load(), 1);
        auto result = outcomes[i].get();
        if (i + 1 < calls.size()) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->at("for"), std::format("c-{}", i + 1));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), ClientError::Kind::Closed);
        }
    }
}

}  // namespace
}  // namespace korvel::control
