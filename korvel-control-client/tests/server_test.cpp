/*
 * Drives the per-call control server end to end over loopback. A `ServingServer` binds a `Server`,
 * installs a `RecordingHandler` into a fresh `CallRegistry`, and runs the accept loop on a strand
 * of the runtime executor until its destructor cancels it. Each test then dials it, either with
 * raw header lines or through a `Dialer`, and checks what comes back: the HTTP status, the chosen
 * subprotocol and the diagnostics captured by `ScopedCapture`. Further tests check that calls
 * belong to the connection that started them, that command ids rise across connections, and that
 * closing, falling silent or never finishing the handshake ends the connection and its calls.
 */
#include "korvel/control/server.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>

#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/session.hpp"
#include "korvel/control/support/runtime.hpp"
#include "support/awaited.hpp"
#include "support/capturing_sink.hpp"
#include "support/client_test_support.hpp"
#include "support/dialer.hpp"
#include "support/recording_handler.hpp"
#include "support/test_peer.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::CapturingSink;
using testing::closed_while_silent;
using testing::dial_raw;
using testing::Dialer;
using testing::HeaderLines;
using testing::RecordingHandler;
using testing::run_blocking;
using testing::ScopedCapture;
using testing::wait_for_events;
using namespace std::chrono_literals;

// The authorization test's last loop checks that no captured field of any event carries the
// configured token.
constexpr std::string_view token = "s3cret";
// These log messages are matched exactly, so changing the server's wording breaks these tests.
constexpr std::string_view accepted_message = "control: per-call dial accepted";
constexpr std::string_view rejected_message = "control: rejected per-call dial";
constexpr std::string_view bad_token_message =
    "control: per-call dial presented a bad/missing token";
constexpr std::string_view closed_message = "control: per-call connection closed";

// Port 0 lets the operating system pick a free port; `local_addr()` later reports the one it
// chose.
tcp::endpoint loopback(std::uint16_t port = 0) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// A bound server with a registry behind it and an accept loop that the fixture stops.
class ServingServer {
  public:
    // Default member initializers have already made `registry`, `handler` and `strand` by the time
    // this body runs. The handler is installed before `serve()` starts, so a dial's first
    // StasisStart always finds it. A failed bind or address lookup throws, and the destructor then
    // never runs.
    explicit ServingServer(ServerConfig config) {
        auto bound = Server::bind(std::move(config));
        if (!bound) throw std::runtime_error(bound.error().fmt());
        server = *bound;
        registry->install_handler(handler);
        server->set_call_registry(registry);
        auto local = server->local_addr();
        if (!local) throw std::runtime_error(local.error().fmt());
        address = *local;
        // The cancellation slot of `stop` is bound to the spawned loop, and the future yields the
        // `ClientError` that `serve()` ends with.
        served = asio::co_spawn(strand, server->serve(),
                                asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    }

    // The emit is posted onto the loop's own strand because an asio cancellation signal must not
    // be used from another thread while its slot is in use. Waiting on `served` keeps the server
    // and its connections from outliving the fixture or overlapping the next table row.
    ~ServingServer() {
        asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
        served.wait();
    }

    std::shared_ptr<Server> server;
    std::shared_ptr<CallRegistry> registry = CallRegistry::create();
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    tcp::endpoint address;

  private:
    // The accept loop and the stop signal share this strand.
    asio::strand<asio::any_io_executor> strand = asio::make_strand(runtime_executor());
    asio::cancellation_signal stop;
    std::future<ClientError> served;
};

// The server binds to loopback on port 0 for app "ivr", with whatever token the row configures.
ServerConfig config_with_token(std::string_view configured) {
    return ServerConfig{.app = "ivr", .token = std::string(configured), .bind = loopback()};
}

// The call built from this frame is expected to carry this channel, app "ivr", call id "call-1"
// and payload `{"args": []}`.
std::string stasis_start(std::string_view channel) {
    return Json{{"type", "event"}, {"event", "StasisStart"}, {"channel", channel},
                {"app", "ivr"},    {"call_id", "call-1"},    {"payload", {{"args", Json::array()}}}}
        .dump();
}

std::string event(std::string_view name, std::string_view channel) {
    return Json{{"type", "event"}, {"event", name}, {"channel", channel}}.dump();
}

// A `nullptr` result still makes a successful reply, as the hold step shows.
std::string ok_reply(std::string_view id, Json result) {
    return Json{{"id", id}, {"type", "reply"}, {"status", "ok"}, {"result", std::move(result)}}
        .dump();
}

// One dial: the token the server is configured with, the header lines sent verbatim, and whether a
// 101 upgrade is expected instead of a 401.
struct AuthorizationCase {
    std::string name;
    std::string configured_token;
    HeaderLines headers;
    bool accepted;
};

// Taken together, the rows fix the rule. The scheme is exactly "Bearer" or "bearer", followed by
// one space and then the exact token. Header names match in any case. Only the first Authorization
// header counts. A tab is allowed inside the token, but a byte outside visible ASCII fails. The
// answer names "korvel-control.v1" even when the client offered another subprotocol or none at
// all.
TEST(Server, AcceptsExactlyABearerTokenInTheFirstAuthorizationHeader) {
    const std::string t(token);
    const std::vector<AuthorizationCase> cases{
        {"capitalised scheme, offering the subprotocol",
         t,
         {{"Authorization", "Bearer " + t}, {"Sec-WebSocket-Protocol", "korvel-control.v1"}},
         true},
        {"lower-case scheme, offering nothing", t, {{"Authorization", "bearer " + t}}, true},
        {"offering another subprotocol",
         t,
         {{"Authorization", "Bearer " + t}, {"Sec-WebSocket-Protocol", "other.v2"}},
         true},
        {"header name in any case", t, {{"authorization", "Bearer " + t}}, true},
        {"tab inside the token", "a\tb", {{"Authorization", "Bearer a\tb"}}, true},
        {"first of two headers decides: good first",
         t,
         {{"Authorization", "Bearer " + t}, {"Authorization", "Bearer wrong"}},
         true},
        {"scheme in capitals", t, {{"Authorization", "BEARER " + t}}, false},
        {"two spaces after the scheme", t, {{"Authorization", "Bearer  " + t}}, false},
        {"token alone", t, {{"Authorization", t}}, false},
        {"token in other case", t, {{"Authorization", "Bearer S3CRET"}}, false},
        {"token with a suffix", t, {{"Authorization", "Bearer " + t + "x"}}, false},
        {"another scheme", t, {{"Authorization", "Basic " + t}}, false},
        {"scheme only", t, {{"Authorization", "Bearer"}}, false},
        {"missing header", t, {}, false},
        {"byte outside visible ASCII",
         "caf\xC3\xA9",
         {{"Authorization", "Bearer caf\xC3\xA9"}},
         false},
        {"first of two headers decides: bad first",
         t,
         {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + t}},
         false},
    };
    // A fresh capture and server for each row keep one row's log events and connections out of the
    // next.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ScopedCapture capture;
        ServingServer serving(config_with_token(row.configured_token));
        auto answer = dial_raw(serving.address, row.headers);
        auto& sink = capture.sink();
        if (row.accepted) {
            EXPECT_EQ(answer.status, 101u);
            EXPECT_EQ(answer.subprotocol, "korvel-control.v1");
            EXPECT_EQ(wait_for_events(sink, accepted_message, 1).size(), 1u);
            // The dial has been dropped; waiting for its end keeps it out of the next row.
            EXPECT_EQ(wait_for_events(sink, closed_message, 1).size(), 1u);
            EXPECT_TRUE(sink.with_message(bad_token_message).empty());
        } else {
            EXPECT_EQ(answer.status, 401u);
            EXPECT_EQ(answer.body, "unauthorized");
            auto rejected = wait_for_events(sink, rejected_message, 1);
            ASSERT_EQ(rejected.size(), 1u);
            EXPECT_EQ(rejected[0].level, diagnostics::Level::Debug);
            EXPECT_TRUE(rejected[0].has_field("error"));
            // `rfind(prefix, 0) == 0` means the field starts with the prefix; the peer's port
            // varies.
            EXPECT_EQ(rejected[0].field("peer").value_or("").rfind("127.0.0.1:", 0), 0u);
            // The warning comes first, without fields.
            auto events = sink.events();
            // Only events with the server target are kept, so the order checked is listening, then
            // the warning, then the rejection.
            std::vector<std::string> server_messages;
            for (const auto& captured : events)
                if (captured.target == diagnostics::target::server)
                    server_messages.push_back(captured.message);
            EXPECT_EQ(server_messages,
                      (std::vector<std::string>{"control: per-call-connect server listening",
                                                std::string(bad_token_message),
                                                std::string(rejected_message)}));
            auto warnings = sink.with_message(bad_token_message);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, diagnostics::Level::Warn);
            EXPECT_TRUE(warnings[0].fields.empty());
        }
        // This check runs for every row, so neither accepted nor rejected dials may leak the
        // configured token into any field.
        for (const auto& captured : sink.events())
            for (const auto& [name, value] : captured.fields)
                EXPECT_EQ(value.value_or("").find(row.configured_token), std::string::npos)
                    << "the token shows in the field " << name << " of " << captured.message;
    }
}

TEST(Server, APortZeroServerReportsTheChosenPortButListensUnderTheConfiguredOne) {
    ScopedCapture capture;
    ServingServer serving(config_with_token(token));
    EXPECT_NE(serving.address.port(), 0);
    EXPECT_EQ(serving.address.address(), asio::ip::make_address("127.0.0.1"));

    auto listening =
        wait_for_events(capture.sink(), "control: per-call-connect server listening", 1);
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].level, diagnostics::Level::Info);
    EXPECT_EQ(listening[0].field("listen"), "127.0.0.1:0");
    EXPECT_EQ(listening[0].field("app"), "ivr");
}

// Binding the first server's exact address fails with a Config error whose text is "bind
// <address>: " followed by a non-empty reason.
TEST(Server, BindingAnAddressInUseIsAConfigError) {
    ServingServer first(config_with_token(token));
    auto second = Server::bind(ServerConfig{.app = "ivr", .token = "t", .bind = first.address});
    ASSERT_TRUE(second.has_error());
    EXPECT_EQ(second.error().kind(), ClientError::Kind::Config);
    const auto prefix = "bind 127.0.0.1:" + std::to_string(first.address.port()) + ": ";
    EXPECT_EQ(second.error().text().rfind(prefix, 0), 0u) << second.error().text();
    EXPECT_GT(second.error().text().size(), prefix.size());

    // An IPv6 address is written in brackets, whatever the host's IPv6 support.
    auto unavailable = Server::bind(ServerConfig{
        .app = "ivr", .token = "t", .bind = {asio::ip::make_address("2001:db8::1"), 0}});
    ASSERT_TRUE(unavailable.has_error());
    EXPECT_EQ(unavailable.error().text().rfind("bind [2001:db8::1]:0: ", 0), 0u)
        << unavailable.error().text();
}

TEST(SocketAddressText, WritesIpv6InBrackets) {
    EXPECT_EQ(socket_address_text({asio::ip::make_address("0.0.0.0"), 8790}), "0.0.0.0:8790");
    EXPECT_EQ(socket_address_text({asio::ip::make_address("::1"), 8790}), "[::1]:8790");
}

// The first call's id is "c-1" and the second's is "c-2", although they sit on different
// connections, so the command counter is shared across connections rather than kept per
// connection.
TEST(Server, EachCallSendsItsVerbsOnItsOwnConnectionWithIdsRisingAcrossConnections) {
    ServingServer serving(config_with_token(token));
    auto first_dialer = Dialer::connect(serving.address, "Bearer s3cret");
    EXPECT_EQ(first_dialer.subprotocol(), "korvel-control.v1");
    first_dialer.send_text(stasis_start("ch-1"));
    auto first = serving.handler->next_call();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->channel(), "ch-1");
    EXPECT_EQ(first->app(), "ivr");
    EXPECT_EQ(first->call_id(), "call-1");
    EXPECT_EQ(first->payload(), (Json{{"args", Json::array()}}));
    // Each call's transport is the `Session` of the connection that announced it.
    EXPECT_NE(dynamic_cast<Session*>(first->transport().get()), nullptr);

    auto second_dialer = Dialer::connect(serving.address, "bearer s3cret");
    second_dialer.send_text(stasis_start("ch-2"));
    auto second = serving.handler->next_call();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->channel(), "ch-2");
    EXPECT_NE(first->transport(), second->transport());

    // The verb runs as a coroutine on the runtime, so this thread is free to play the peer: it
    // reads the command frame, then replies, and only then does the future complete.
    auto answered = asio::co_spawn(runtime_executor(),
                                   testing::send_verb(*first, SipVerb::Answer, Json::object()),
                                   asio::use_future);
    auto command = first_dialer.read_text();
    ASSERT_TRUE(command);
    EXPECT_EQ(Json::parse(*command), (Json{{"id", "c-1"},
                                           {"type", "command"},
                                           {"module", "sip"},
                                           {"verb", "answer"},
                                           {"target", {{"channel", "ch-1"}}},
                                           {"args", Json::object()}}));
    first_dialer.send_text(ok_reply("c-1", Json{{"answered", true}}));
    ASSERT_EQ(answered.wait_for(testing::default_wait), std::future_status::ready);
    auto answer = answered.get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json{{"answered", true}}));

    auto held = asio::co_spawn(runtime_executor(),
                               testing::send_verb(*second, SipVerb::Hold, Json::object()),
                               asio::use_future);
    auto hold = second_dialer.read_text();
    ASSERT_TRUE(hold);
    const auto hold_frame = Json::parse(*hold);
    EXPECT_EQ(hold_frame["id"], "c-2");
    EXPECT_EQ(hold_frame["verb"], "hold");
    EXPECT_EQ(hold_frame["target"], (Json{{"channel", "ch-2"}}));
    second_dialer.send_text(ok_reply("c-2", nullptr));
    ASSERT_EQ(held.wait_for(testing::default_wait), std::future_status::ready);
    EXPECT_TRUE(held.get().has_value());
}

// An event already sent before the close is still delivered, then the event stream ends. A verb
// sent after that fails with `ClientError::closed()` instead of waiting for a reply.
TEST(Server, ClosingAConnectionEndsTheCallsItStarted) {
    ScopedCapture capture;
    ServingServer serving(config_with_token(token));

    auto dialer = Dialer::connect(serving.address, "Bearer s3cret");
    dialer.send_text(stasis_start("ch-1"));
    dialer.send_text(event("ChannelDtmfReceived", "ch-1"));
    auto call = serving.handler->next_call();
    ASSERT_NE(call, nullptr);
    dialer.close();

    auto first = run_blocking(testing::next_event(*call));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind.name(), "ChannelDtmfReceived");
    EXPECT_FALSE(run_blocking(testing::next_event(*call)));
    auto closed = wait_for_events(capture.sink(), closed_message, 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field("peer").value_or("").rfind("127.0.0.1:", 0), 0u);
    auto verb = run_blocking(testing::send_verb(*call, SipVerb::Hangup, Json::object()));
    ASSERT_TRUE(verb.has_error());
    EXPECT_EQ(verb.error(), ClientError::closed());
}

// Two calls on the same channel from two connections are kept apart. Closing the older connection
// ends only its own call, and events on the newer connection still reach the newer call.
TEST(Server, ClosingAConnectionKeepsACallOfTheSameChannelFromAnotherConnection) {
    ScopedCapture capture;
    ServingServer serving(config_with_token(token));

    auto older = Dialer::connect(serving.address, "Bearer s3cret");
    older.send_text(stasis_start("ch-1"));
    auto older_call = serving.handler->next_call();
    ASSERT_NE(older_call, nullptr);
    auto newer = Dialer::connect(serving.address, "Bearer s3cret");
    newer.send_text(stasis_start("ch-1"));
    auto newer_call = serving.handler->next_call();
    ASSERT_NE(newer_call, nullptr);

    older.close();
    ASSERT_EQ(wait_for_events(capture.sink(), closed_message, 1).size(), 1u);
    newer.send_text(event("PlayStarted", "ch-1"));
    EXPECT_FALSE(run_blocking(testing::next_event(*older_call)));
    auto item = run_blocking(testing::next_event(*newer_call));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind.name(), "PlayStarted");
}

// Since the dialler never reads, it answers no ping. The server's read then fails with beast's
// timeout error, which is logged as a read error before the connection closes.
TEST(Server, ADiallerThatFallsSilentIsLostAndItsCallEnds) {
    ScopedCapture capture;
    auto config = config_with_token(token);
    // Long enough that the dialler's first frames arrive in time on a busy machine.
    config.idle_timeout = testing::scaled(Duration{2, 0});
    ServingServer serving(std::move(config));

    auto dialer = Dialer::connect(serving.address, "Bearer s3cret");
    dialer.send_text(stasis_start("ch-1"));
    dialer.send_text(event("ChannelDtmfReceived", "ch-1"));
    auto call = serving.handler->next_call();
    ASSERT_NE(call, nullptr);
    // From here on the dialler reads nothing, so it answers no ping, and keeps its socket open.
    auto first = run_blocking(testing::next_event(*call));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind.name(), "ChannelDtmfReceived");
    EXPECT_FALSE(run_blocking(testing::next_event(*call)));

    EXPECT_EQ(wait_for_events(capture.sink(), closed_message, 1).size(), 1u);
    const auto read_errors = capture.sink().with_message("control: read error");
    ASSERT_EQ(read_errors.size(), 1u);
    EXPECT_EQ(read_errors[0].field("error"),
              boost::system::error_code(boost::beast::error::timeout).message());
}

// With a 200 ms handshake timeout, a socket that sends nothing is closed by the server, and this
// is logged as a rejected dial.
TEST(Server, AConnectionThatNeverSendsItsOpeningRequestIsClosed) {
    ScopedCapture capture;
    auto config = config_with_token(token);
    config.handshake_timeout = Duration::from_millis(200);
    ServingServer serving(std::move(config));

    EXPECT_TRUE(closed_while_silent(serving.address, testing::scaled(10s)));
    EXPECT_EQ(wait_for_events(capture.sink(), rejected_message, 1).size(), 1u);
}

}  // namespace
}  // namespace korvel::control
