/*
 * Tests the client's supervised run loop with a scripted test peer playing the server. The cases
 * cover a server close, a frozen server and a refused frame, each followed by a reconnect, and a
 * resync that re-attaches the listed channels in the call registry while ending calls it leaves
 * out. They also cover back-off between failed reconnects, an expired TLS certificate, an HTTP
 * refusal that ends the loop with Unauthorized, and shutdown at each phase. `LoopHarness` builds
 * the peer, the client, the registry and a recording handler. `start_loop` lets the loop make and
 * resync its first connection and then clears the log. Each test drives the peer side and checks
 * the calls the handler got, the captured log events and the results of commands.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/client.hpp"
#include "korvel/control/session.hpp"
#include "support/awaited.hpp"
#include "support/capturing_sink.hpp"
#include "support/client_test_support.hpp"
#include "support/recording_handler.hpp"
#include "support/test_peer.hpp"
#include "support/tls_certificates.hpp"

namespace korvel::control {
namespace {

using namespace std::chrono_literals;
using diagnostics::Level;
using testing::accept_and_greet;
using testing::answer_hello;
using testing::client_config;
using testing::closed_by_client;
using testing::finish;
using testing::PeerConnection;
using testing::PeerOptions;
using testing::read_command;
using testing::RecordingHandler;
using testing::reply_error;
using testing::reply_ok;
using testing::run_blocking;
using testing::start;
using testing::TestPeer;
using testing::wait_for_events;

// Matched exactly against captured log messages, so the escaped dash is part of each text and a
// message differing only in that character will not match.
constexpr std::string_view connection_closed = "control: connection closed \u2014 reconnecting";
constexpr std::string_view backing_off = "control: reconnect failed \u2014 backing off";
constexpr std::string_view reattached = "control: reattached channels after reconnect";
constexpr std::string_view not_held_message =
    "control(sip): channel not held after resync \u2014 call ended";
constexpr std::string_view stopped_message = "control(sip): client stopped \u2014 call ended";

// An empty optional means the call's event stream has ended; mapping it to "<end>" lets tests
// compare the end and real event kinds as plain strings.
std::string kind_of(const std::optional<QueuedEvent>& item) {
    return item ? std::string(item->kind.name()) : std::string("<end>");
}

// A client with a registry attached and its supervised loop; the test plays the server.
class LoopHarness {
  public:
    // `peer` is declared before `client`, so it is built first and `peer->url()` is valid in the
    // client's config; `capture` is declared before both, so their construction is already
    // captured.
    explicit LoopHarness(std::chrono::milliseconds reconnect_backoff = 200ms,
                         std::chrono::milliseconds reply_timeout = testing::scaled(5s),
                         Duration idle_timeout = testing::default_idle_timeout,
                         PeerOptions peer_options = {})
        : peer(std::make_unique<TestPeer>(std::move(peer_options))),
          client(with_idle_timeout(
              client_config(peer->url(), "secret", reply_timeout, reconnect_backoff),
              idle_timeout)) {
        // The handler is installed before the registry is attached, so it is in place before the
        // client can hand the registry anything.
        registry->install_handler(handler);
        client.inner()->attach_registry(registry);
    }

    // Shutdown comes first so a running loop can end; the wait is bounded, and skipped for a
    // future never assigned, which is not valid.
    ~LoopHarness() {
        client.shutdown();
        if (running.valid()) running.wait_for(testing::default_wait);
    }

    // Connects without the loop: the connect is started asynchronously because the peer must
    // accept and greet on this thread before it can complete.
    void connect_first() {
        auto connecting = start(client.connect());
        first.emplace(accept_and_greet(*peer));
        auto session = finish(connecting);
        ASSERT_TRUE(session.has_value()) << session.error().fmt();
        ASSERT_TRUE(client.store_session(*session));
    }

    // The loop makes its first connection itself, so the session it watches is the one it
    // holds from the start, and a close at any moment after is the loop's to see. (A
    // session stored before the loop starts may close before the loop has taken it, and
    // is then replaced without a WARN.) Its resync re-attaches one channel, whose INFO
    // says the loop is done with the resync and watches; what it logged is then forgotten,
    // and the call it re-attached kept aside.
    void start_loop() {
        running = start(client.run());
        first.emplace(accept_reconnect({{"channels", {{{"channel", "ch-0"}}}}}));
        // Clearing only after the INFO has arrived keeps it from showing up later among a test's
        // own events.
        ASSERT_EQ(wait_for_events(capture.sink(), reattached, 1).size(), 1u);
        capture.sink().clear();
        // The ch-0 call stays open until the next resync leaves it out or the client shuts down;
        // tests use it to see that end.
        first_call = handler->next_call();
        ASSERT_NE(first_call, nullptr);
    }

    // The next connection: greeted, and its resync read and answered with `channels`.
    PeerConnection accept_reconnect(Json resync_result = Json::object()) {
        // The default reply is an empty object, which has no `channels` member and so re-attaches
        // nothing.
        auto connection = accept_and_greet(*peer);
        reply_ok(connection, read_command(connection, "resync"), std::move(resync_result));
        return connection;
    }

    // Static, so it can run in the member initialiser list before the harness exists.
    static ClientConfig with_idle_timeout(ClientConfig config, Duration idle_timeout) {
        config.idle_timeout = idle_timeout;
        return config;
    }

    // Keeps only WARN events, in capture order, so tests can compare the exact sequence of
    // warnings.
    std::vector<testing::CapturedEvent> warnings() {
        std::vector<testing::CapturedEvent> found;
        for (auto& event : capture.sink().events())
            if (event.level == Level::Warn) found.push_back(event);
        return found;
    }

    // Declared first, so it is destroyed last and outlives everything the other members log while
    // they are torn down.
    testing::ScopedCapture capture;
    std::unique_ptr<TestPeer> peer;
    Client client;
    std::shared_ptr<CallRegistry> registry = CallRegistry::create();
    // Keeps the calls in the order the registry made them.
    std::shared_ptr<RecordingHandler> handler = RecordingHandler::in_dispatch_order();
    // Null until `start_loop` takes the call its resync re-attached.
    std::shared_ptr<CallHandle> first_call;
    // Optional so a test can reset it to drop the first connection, or leave it empty when the
    // loop never connected.
    std::optional<PeerConnection> first;
    // Not valid until `start_loop` or a test assigns the future of `client.run()`.
    std::future<Result<void>> running;
};

// Blocks on a describe command; tests call it only once the loop has ended, when it fails at once
// with `closed` and no peer has to answer.
Result<Json> command_now(const Client& client) {
    return testing::run_blocking(
        testing::awaited_command(client, Command{std::nullopt, "describe", nullptr, nullptr}));
}

TEST(RunLoop, AServerCloseReconnectsResyncsAndReattachesTheChannelsInOrder) {
    LoopHarness loop;
    loop.start_loop();
    // The server side closes; the loop must see it, warn once and connect again.
    loop.first->send_close();

    auto second = accept_and_greet(*loop.peer);
    const Json resync = read_command(second, "resync");
    // The first session's hello and resync took c-1 and c-2, this hello c-3: the counter is
    // shared across the client's sessions.
    EXPECT_EQ(resync, (Json{{"id", "c-4"},
                            {"type", "command"},
                            {"verb", "resync"},
                            {"target", nullptr},
                            {"args", nullptr}}));
    // One snapshot is an object with state and vars, the other an array of channel, call id and
    // SIP call id; the checks below show both forms are read.
    reply_ok(second, resync,
             {{"channels",
               {{{"channel", "ch-1"}, {"state", "Up"}, {"vars", {{"k", "v"}}}},
                {"ch-2", "call-2", "sip-2"}}}});

    // The handler keeps dispatch order, so ch-1 before ch-2 shows the calls follow the order the
    // resync listed them.
    const auto one = loop.handler->next_call();
    const auto two = loop.handler->next_call();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(one->channel(), "ch-1");
    EXPECT_EQ(two->channel(), "ch-2");
    EXPECT_TRUE(one->reattached());
    EXPECT_TRUE(two->reattached());
    EXPECT_EQ(two->call_id(), "call-2");
    EXPECT_EQ(two->sip_call_id(), "sip-2");

    const auto info = wait_for_events(loop.capture.sink(), reattached, 1);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, Level::Info);
    EXPECT_EQ(info[0].target, "korvel_control_client::client");
    // The INFO carries the number of channels re-attached: two here.
    EXPECT_EQ(info[0].field("count"), "2");
    // The reconnect itself logs one WARN; the re-attach is only INFO, so the close is the only
    // warning.
    const auto warnings = loop.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, connection_closed);
    EXPECT_EQ(warnings[0].target, "korvel_control_client::client");

    // Commands now go out on the new session, and their ids keep rising.
    auto described = start(
        testing::awaited_command(loop.client, Command{std::nullopt, "describe", nullptr, nullptr}));
    const Json describe_command = read_command(second, "describe");
    // c-5 follows the resync's c-4, so the new session continues the shared counter.
    EXPECT_EQ(describe_command.value("id", ""), "c-5");
    reply_ok(second, describe_command, {{"app", "ivr"}});
    auto result = finish(described);
    ASSERT_TRUE(result.has_value()) << result.error().fmt();
}

TEST(RunLoop, AServerThatStopsIsLostAndTheLoopReconnectsAndResyncs) {
    // Long enough for a running peer to answer each ping in time on a busy machine.
    LoopHarness loop(200ms, 60s, testing::scaled(Duration{1, 500'000'000}));
    loop.start_loop();
    auto waiting = start(
        testing::awaited_command(loop.client, Command{std::nullopt, "describe", nullptr, nullptr}));
    // Reading the command without answering it leaves it in flight when the peer freezes.
    read_command(*loop.first, "describe");
    // Frozen with the connection open, as a stopped process or a host that dropped off the
    // network: nothing closes the connection, nothing answers the pings.
    loop.first->stop();

    auto second = loop.accept_reconnect({{"channels", {{{"channel", "ch-1"}}}}});
    const auto reattached_call = loop.handler->next_call();
    ASSERT_NE(reattached_call, nullptr);
    EXPECT_EQ(reattached_call->channel(), "ch-1");
    // The in-flight describe fails with `closed` when the lost session ends, not with a timeout.
    auto failed = finish(waiting);
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error(), ClientError::closed());
    const auto warnings = loop.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, connection_closed);
    // The idle loss surfaces as one read error carrying Beast's timeout message.
    const auto read_errors = loop.capture.sink().with_message("control: read error");
    ASSERT_EQ(read_errors.size(), 1u);
    EXPECT_EQ(read_errors[0].field("error"),
              boost::system::error_code(boost::beast::error::timeout).message());

    auto described = start(
        testing::awaited_command(loop.client, Command{std::nullopt, "describe", nullptr, nullptr}));
    reply_ok(second, read_command(second, "describe"), {{"app", "ivr"}});
    EXPECT_TRUE(finish(described).has_value());
}

std::string event_text(std::string_view name, std::string_view channel) {
    // Builds the text of an event frame of the given name for one channel, as the peer sends it.
    return Json{{"type", "event"}, {"event", name}, {"channel", channel}}.dump();
}

std::string kind_of_next(const std::shared_ptr<CallHandle>& call) {
    // Blocks until the call's next event, or until its stream ends.
    return kind_of(run_blocking(testing::next_event(*call)));
}

// The calls the registry made, in order, each as its channel with " reattached" after a
// re-attached one's.
std::vector<std::string> calls_made(RecordingHandler& handler, std::size_t count) {
    std::vector<std::string> made;
    for (std::size_t i = 0; i < count; ++i) {
        auto call = handler.next_call();
        // A null call stops the list, so a missing call shows as a shorter vector in the
        // comparison.
        if (!call) break;
        made.push_back(call->channel() + (call->reattached() ? " reattached" : ""));
    }
    return made;
}

// The reconnect comes before the new session's events: a call they start stands through the
// resync. The resync comes after the channels it lists: only the calls from before that it
// does not list end.
TEST(RunLoop, TheRegistryHearsOfAReconnectBeforeItsEventsAndOfAResyncAfterItsChannels) {
    struct Case {
        std::string name;
        bool resync_fails;
        std::vector<std::string> made;
        std::vector<std::string> ended;
    };
    // In the answered case `fresh` comes first because its StasisStart arrives before the resync
    // reply; ch-0, not listed, ends; a refused resync ends nothing.
    const Case cases[] = {
        {"resync answered", false, {"fresh", "ch-1 reattached"}, {"ch-0"}},
        // Without a result the calls from before stay as they were.
        {"resync refused", true, {"fresh"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness loop;
        loop.start_loop();
        loop.first->send_close();
        auto second = accept_and_greet(*loop.peer);
        // Sent on the new connection before the resync is answered, so the event goes ahead of the
        // resync's result.
        ASSERT_TRUE(second.send_text(event_text("StasisStart", "fresh")));
        const Json resync = read_command(second, "resync");
        if (c.resync_fails) {
            reply_error(second, resync, "unavailable", "not now");
            // Waiting for the log line first ensures the registry has dealt with the resync reply
            // before the calls are counted.
            ASSERT_EQ(
                wait_for_events(loop.capture.sink(), "control: resync after reconnect failed", 1)
                    .size(),
                1u);
        } else {
            reply_ok(second, resync, {{"channels", {{{"channel", "ch-1"}}}}});
            ASSERT_EQ(wait_for_events(loop.capture.sink(), reattached, 1).size(), 1u);
        }
        EXPECT_EQ(calls_made(*loop.handler, c.made.size()), c.made);
        // No call beyond the expected ones was made.
        EXPECT_EQ(loop.handler->waiting(), 0u);
        std::vector<std::string> ended;
        for (const auto& event : loop.capture.sink().with_message(not_held_message))
            ended.push_back(event.field("channel").value_or("?"));
        EXPECT_EQ(ended, c.ended);
    }
}

TEST(RunLoop, ShutdownEndsTheRegistrysCallsAndNoCallFollows) {
    LoopHarness loop;
    loop.start_loop();
    loop.client.shutdown();
    // After shutdown the run future completes with success, not an error.
    EXPECT_TRUE(finish(loop.running).has_value());
    EXPECT_EQ(kind_of_next(loop.first_call), "<end>");
    const auto stopped = loop.capture.sink().with_message(stopped_message);
    ASSERT_EQ(stopped.size(), 1u);
    // The call the first resync re-attached ends with the stopped message for its channel.
    EXPECT_EQ(stopped[0].field("channel"), "ch-0");

    // What a reader or the loop still hands on through the stopped client starts nothing.
    EventFrame late;
    late.type = FrameType::Event;
    late.event = "StasisStart";
    late.channel = "late";
    // Dispatched straight into the inner client after shutdown, as a reader still running could.
    loop.client.inner()->dispatch_event(std::move(late), nullptr);
    ChannelSnapshot snapshot;
    snapshot.channel = "late-reattached";
    // Re-attaches directly on the registry over the old call's transport, as the loop could after
    // shutdown.
    loop.registry->reattach(snapshot, loop.first_call->transport());
    // Neither reached the handler.
    EXPECT_EQ(loop.handler->waiting(), 0u);
}

TEST(RunLoop, TheCallsThatAResyncDoesNotListEndAndShutdownEndsTheRest) {
    LoopHarness loop;
    auto& handler = loop.handler;
    loop.start_loop();

    // Two calls start on the first connection; `gone` also gets a DTMF event that is still queued
    // when the connection closes.
    for (const char* channel : {"gone", "kept"})
        ASSERT_TRUE(loop.first->send_text(event_text("StasisStart", channel)));
    ASSERT_TRUE(loop.first->send_text(event_text("ChannelDtmfReceived", "gone")));
    // The calls come back keyed by channel, with " reattached" after re-attached ones, as
    // `calls_made` spells them.
    auto before = handler->next_calls(2);
    ASSERT_EQ(before.size(), 2u);
    loop.first->send_close();

    auto second = accept_and_greet(*loop.peer);
    ASSERT_TRUE(second.send_text(event_text("StasisStart", "fresh")));
    // The resync lists only `kept`, so `gone` and the ch-0 call from `start_loop` must end.
    reply_ok(second, read_command(second, "resync"), {{"channels", {{{"channel", "kept"}}}}});
    auto after = handler->next_calls(2);
    ASSERT_EQ(after.size(), 2u);
    ASSERT_TRUE(after.contains("fresh"));
    ASSERT_TRUE(after.contains("kept reattached"));

    // The queued DTMF is still delivered before `gone` ends, so ending a call does not drop its
    // pending events.
    EXPECT_EQ(kind_of(run_blocking(testing::next_event(*before["gone"]))), "ChannelDtmfReceived");
    EXPECT_EQ(kind_of(run_blocking(testing::next_event(*before["gone"]))), "<end>");
    // The old `kept` handle ends even though its channel is listed; the re-attached call is a
    // separate handle.
    EXPECT_EQ(kind_of(run_blocking(testing::next_event(*before["kept"]))), "<end>");
    std::set<std::string> not_held;
    for (const auto& event : wait_for_events(loop.capture.sink(), not_held_message, 2))
        not_held.insert(event.field("channel").value_or("?"));
    // Only ch-0 and `gone` get the not-held message; `kept` is listed, so it gets none even though
    // its earlier handle ends.
    EXPECT_EQ(not_held, (std::set<std::string>{"ch-0", "gone"}));

    ASSERT_TRUE(second.send_text(event_text("ChannelHold", "fresh")));
    // Events on the new session reach the call started there.
    EXPECT_EQ(kind_of(run_blocking(testing::next_event(*after["fresh"]))), "ChannelHold");
    loop.client.shutdown();
    // Shutdown ends both calls made after the reconnect.
    EXPECT_EQ(kind_of(run_blocking(testing::next_event(*after["fresh"]))), "<end>");
    EXPECT_EQ(kind_of(run_blocking(testing::next_event(*after["kept reattached"]))), "<end>");
}

TEST(RunLoop, AResyncWithNothingToReattachReattachesNothing) {
    struct Case {
        std::string name;
        Json result;
        // The WARN it gives, if any.
        std::string warning;
    };
    const Case cases[] = {
        {"empty list", {{"channels", Json::array()}}, ""},
        {"no channels member", Json::object(), ""},
        {"no result", nullptr, "control: resync result unparseable"},
        {"a bad snapshot",
         {{"channels", {{{"channel", "ch-1"}, {"call_id", nullptr}}}}},
         "control: resync result unparseable"},
        {"an error reply", "error", "control: resync after reconnect failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness loop;
        loop.start_loop();
        loop.first->send_close();
        auto second = accept_and_greet(*loop.peer);
        const Json resync = read_command(second, "resync");
        // The string "error" picks an error reply instead of a result.
        if (c.result == "error")
            reply_error(second, resync, "unavailable", "not now");
        else
            reply_ok(second, resync, c.result);

        // The loop watches the session only once it has dealt with the resync reply.
        second.send_close();
        // Accepting a third connection shows the loop went on to watch the second and reconnected
        // when it closed.
        auto third = loop.accept_reconnect();

        EXPECT_EQ(loop.handler->waiting(), 0u);
        EXPECT_TRUE(loop.capture.sink().with_message(reattached).empty());
        std::vector<std::string> warned;
        for (const auto& event : loop.warnings()) warned.push_back(event.message);
        // Warnings expected in order: the first close, the case's own warning if any, then the
        // second close.
        std::vector<std::string> expected{std::string(connection_closed)};
        if (!c.warning.empty()) expected.push_back(c.warning);
        expected.push_back(std::string(connection_closed));
        EXPECT_EQ(warned, expected);
        if (!c.warning.empty()) {
            const auto events = loop.capture.sink().with_message(c.warning);
            ASSERT_EQ(events.size(), 1u);
            // The resync warning carries an error field.
            EXPECT_TRUE(events[0].field("error").has_value());
        }
    }
}

TEST(RunLoop, FailedReconnectsAreRetriedAfterTheBackOffAndThenSucceed) {
    constexpr auto backoff = 300ms;
    LoopHarness loop(backoff);
    loop.start_loop();
    loop.first->send_close();

    std::vector<std::chrono::steady_clock::time_point> refused_at;
    std::vector<std::chrono::steady_clock::time_point> arrived_at;
    // Each of the first two attempts gets an error reply to its hello; the client must then close
    // that connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = loop.peer->accept();
        ASSERT_TRUE(connection.has_value());
        arrived_at.push_back(std::chrono::steady_clock::now());
        const Json hello = read_command(*connection, "hello");
        refused_at.push_back(std::chrono::steady_clock::now());
        reply_error(*connection, hello, "unavailable", "restarting");
        EXPECT_TRUE(closed_by_client(*connection));
    }
    // The third attempt is greeted and resynced normally.
    auto recovered = loop.accept_reconnect();
    arrived_at.push_back(std::chrono::steady_clock::now());

    for (std::size_t i = 0; i < refused_at.size(); ++i)
        EXPECT_GE(arrived_at[i + 1] - refused_at[i], backoff);
    const auto failures = wait_for_events(loop.capture.sink(), backing_off, 2);
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.level, Level::Warn);
        // The hello's error reply is what each back-off warning reports.
        EXPECT_EQ(failure.field("error"), "control command rejected (Unavailable): restarting");
    }
    // Failed reconnects log back-off warnings, not another close warning, so only the first close
    // warns.
    EXPECT_EQ(loop.capture.sink().with_message(connection_closed).size(), 1u);

    // The recovered session is the client's.
    auto described = start(
        testing::awaited_command(loop.client, Command{std::nullopt, "describe", nullptr, nullptr}));
    reply_ok(recovered, read_command(recovered, "describe"), nullptr);
    EXPECT_TRUE(finish(described).has_value());
}

// Peer options that serve TLS with the given certificate and key.
PeerOptions serving_tls(std::string_view cert_pem, std::string_view key_pem) {
    PeerOptions options;
    options.tls = testing::make_server_tls_context(cert_pem, key_pem);
    return options;
}

TEST(RunLoop, ARefusedCertificateOnReconnectIsLoggedWithItsReasonAndBacksOff) {
    const auto& certificates = testing::trusted_test_certificates();
    constexpr auto backoff = 300ms;
    LoopHarness loop(backoff, 5s, testing::default_idle_timeout,
                     serving_tls(certificates.server_cert_pem, certificates.server_key_pem));
    loop.start_loop();
    // Connections from now on present the expired certificate; the first session stays open until
    // the close below.
    loop.peer->set_options(
        serving_tls(certificates.expired_cert_pem, certificates.expired_key_pem));
    loop.first->send_close();

    const auto failures = wait_for_events(loop.capture.sink(), backing_off, 2);
    // At least two, since retries go on while the test waits.
    ASSERT_GE(failures.size(), 2u);
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.field("error"),
                  "websocket error: certificate verify failed (SSL routines): certificate has "
                  "expired");
    }
    // Spacing is taken from the events' own timestamps, so each retry comes at least one back-off
    // after the last.
    for (std::size_t i = 1; i < failures.size(); ++i)
        EXPECT_GE(failures[i].at - failures[i - 1].at, backoff);

    // Restoring the valid certificate lets the next retry succeed.
    loop.peer->set_options(serving_tls(certificates.server_cert_pem, certificates.server_key_pem));
    auto recovered = loop.accept_reconnect();
    auto described = start(
        testing::awaited_command(loop.client, Command{std::nullopt, "describe", nullptr, nullptr}));
    reply_ok(recovered, read_command(recovered, "describe"), nullptr);
    EXPECT_TRUE(finish(described).has_value());
}

TEST(RunLoop, AnHttpRefusalOnReconnectEndsTheLoopWithUnauthorized) {
    LoopHarness loop;
    loop.start_loop();
    PeerOptions refusing;
    // The peer refuses the WebSocket upgrade with HTTP 503.
    refusing.refuse_status = 503;
    loop.peer->set_options(refusing);
    loop.first->send_close();
    // The client's connection is accepted and then refused at the upgrade.
    ASSERT_TRUE(loop.peer->accept().has_value());

    auto ended = finish(loop.running);
    ASSERT_TRUE(ended.has_error());
    EXPECT_EQ(ended.error().kind(), ClientError::Kind::Unauthorized);
    // Even a 503 is reported as Unauthorized, with the status in the message.
    EXPECT_EQ(ended.error().fmt(), "unauthorized: the control token was rejected (HTTP 503)");
    // No back-off warning, so the refusal was not retried.
    EXPECT_TRUE(loop.capture.sink().with_message(backing_off).empty());
    // With the loop ended, commands fail as closed.
    EXPECT_EQ(command_now(loop.client).error(), ClientError::closed());
}

// The verbs the client sent on `connection` from now until it closed.
std::vector<std::string> verbs_sent_until_closed(PeerConnection& connection) {
    std::vector<std::string> sent;
    for (;;) {
        const auto message = connection.next();
        // A close ends the list; a timeout means the client never closed, which fails the test.
        if (message.kind != testing::PeerMessage::Kind::Text) {
            EXPECT_NE(message.kind, testing::PeerMessage::Kind::Timeout);
            return sent;
        }
        // Each text frame is a JSON command; only its verb is kept.
        sent.push_back(Json::parse(message.data).value("verb", ""));
    }
}

TEST(RunLoop, ShutdownAtEachPhaseEndsTheLoopWithoutReconnecting) {
    struct Phase {
        std::string name;
        std::chrono::milliseconds reconnect_backoff;
        // Brings the loop to the phase; a connection it opens there goes to `opened`.
        std::function<void(LoopHarness&, std::optional<PeerConnection>& opened)> reach;
        // The client closes `opened` (its WebSocket was open).
        bool opened_is_closed;
    };
    const auto describe_on_the_first = [](LoopHarness& loop) {
        // Runs one describe to completion on the first connection.
        auto described = start(testing::awaited_command(
            loop.client, Command{std::nullopt, "describe", nullptr, nullptr}));
        reply_ok(*loop.first, read_command(*loop.first, "describe"), nullptr);
        ASSERT_TRUE(finish(described).has_value());
    };
    // Neither the opening nor hello of a reconnect times out while the test waits.
    const auto reconnect_unanswered = [](bool silent) {
        // A silent peer leaves the WebSocket opening unanswered; otherwise the hello is read but
        // never answered.
        return [silent](LoopHarness& loop, std::optional<PeerConnection>& opened) {
            loop.start_loop();
            PeerOptions options;
            options.silent = silent;
            loop.peer->set_options(options);
            loop.first->send_close();
            auto attempt = loop.peer->accept();
            ASSERT_TRUE(attempt.has_value());
            if (!silent) read_command(*attempt, "hello");
            // The half-open connection goes to `opened` for the checks after shutdown.
            opened.emplace(std::move(*attempt));
        };
    };
    const std::vector<Phase> phases{
        {"before run() starts", 200ms,
         [](LoopHarness& loop, auto&) {
             // Shutdown before run, so run must end without connecting.
             loop.client.shutdown();
             loop.running = start(loop.client.run());
         },
         false},
        {"watching a session stored before the loop", 200ms,
         [&](LoopHarness& loop, auto&) {
             loop.connect_first();
             loop.running = start(loop.client.run());
             // Through the session the loop watches, answered before the stop.
             describe_on_the_first(loop);
         },
         false},
        {"watching the session the loop connected", 200ms,
         [](LoopHarness& loop, auto&) { loop.start_loop(); }, false},
        // Far longer than the test waits for the loop to end.
        {"backing off", 60s,
         [](LoopHarness& loop, auto&) {
             loop.start_loop();
             // Nothing listens any more, so the reconnect is refused.
             loop.first.reset();
             // Dropping the peer stops its listener, so the reconnect is refused and the loop
             // backs off.
             loop.peer.reset();
             const auto failures = wait_for_events(loop.capture.sink(), backing_off, 1);
             ASSERT_EQ(failures.size(), 1u);
             EXPECT_TRUE(failures[0].field("error").value_or("").starts_with("websocket error: "));
         },
         false},
        {"reconnecting, opening handshake unanswered", 200ms, reconnect_unanswered(true), false},
        {"reconnecting, hello unanswered", 200ms, reconnect_unanswered(false), true},
    };
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.name);
        // The scaled 60s reply timeout keeps the describe in the second phase from timing out.
        LoopHarness loop(phase.reconnect_backoff, testing::scaled(60s));
        std::optional<PeerConnection> opened;
        phase.reach(loop, opened);
        // ASSERTs inside `reach` return only from the lambda, so a fatal failure has to stop the
        // test here.
        if (::testing::Test::HasFatalFailure()) return;
        // Cleared so the warning check below sees only what shutdown logs.
        loop.capture.sink().clear();

        loop.client.shutdown();
        auto ended = finish(loop.running);
        EXPECT_TRUE(ended.has_value()) << ended.error().fmt();
        // Nothing more went out on a session still open: no resync for one stored before.
        if (loop.first) {
            EXPECT_EQ(verbs_sent_until_closed(*loop.first), std::vector<std::string>{});
        }
        if (phase.opened_is_closed) {
            EXPECT_TRUE(closed_by_client(*opened));
        }
        if (loop.peer) {
            // No new connection arrives after shutdown.
            EXPECT_FALSE(loop.peer->accept(testing::scaled(300ms)).has_value());
        }
        EXPECT_TRUE(loop.warnings().empty());
        // The client holds no session once the loop has ended.
        EXPECT_EQ(loop.client.inner()->current_session(), nullptr);
        EXPECT_EQ(command_now(loop.client).error(), ClientError::closed());
    }
}

TEST(RunLoop, ASessionClosedBeforeTheLoopStartsIsReplacedWithoutAWarning) {
    LoopHarness loop;
    loop.connect_first();
    const auto stale = loop.client.inner()->current_session();
    loop.first->send_close();
    // Waiting for the session to close ensures the close happens before the loop starts.
    testing::run_blocking(stale->closed());

    loop.running = start(loop.client.run());
    // The loop reconnects and resyncs in place of the closed session.
    auto second = loop.accept_reconnect({{"channels", {{{"channel", "ch-9"}}}}});
    ASSERT_NE(loop.handler->next_call(), nullptr);
    EXPECT_TRUE(loop.warnings().empty());
    // The closed session was replaced.
    EXPECT_NE(loop.client.inner()->current_session(), stale);
}

TEST(RunLoop, AServerCloseWithACodeAndAReasonIsLoggedAndTheLoopReconnectsAndResyncs) {
    struct Case {
        std::uint16_t code;
        const char* reason;
    };
    const Case cases[] = {
        {1001, "going away"},
        {1011, "internal error"},
        {4000, "application restarting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        LoopHarness loop;
        loop.start_loop();
        // True once the client has answered the Close.
        ASSERT_TRUE(loop.first->send_close(c.code, c.reason));

        auto second = loop.accept_reconnect({{"channels", {{{"channel", "ch-1"}}}}});
        // The resync's channel reaches the handler once the resync's reply is read.
        const auto reattached = loop.handler->next_call();
        ASSERT_NE(reattached, nullptr);
        EXPECT_EQ(reattached->channel(), "ch-1");
        EXPECT_TRUE(reattached->reattached());
        const auto closed = loop.capture.sink().with_message("control: peer closed the connection");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].level, Level::Debug);
        EXPECT_EQ(closed[0].target, "korvel_control_client::session");
        // The peer's close is logged at DEBUG by the session, with no fields.
        EXPECT_TRUE(closed[0].fields.empty());
        // A peer close is not a read error.
        EXPECT_TRUE(loop.capture.sink().with_message("control: read error").empty());
        const auto warnings = loop.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, connection_closed);
    }
}

TEST(RunLoop, AMessageTheConnectionRefusesFailsWhatIsInFlightAndTheLoopReconnects) {
    struct Case {
        const char* name;
        std::string frame;
        boost::beast::websocket::error error;
    };
    using testing::frame_bytes;
    using testing::Opcode;
    const Case cases[] = {
        {"over the size limit",
         frame_bytes(Opcode::Text, true, std::string(message_size_limit + 1, ' ')),
         boost::beast::websocket::error::message_too_big},
        {"not UTF-8", frame_bytes(Opcode::Text, true, "\"\xC0\xAF\""),
         boost::beast::websocket::error::bad_frame_payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Far beyond the test's waits: only the connection's end can fail the command.
        LoopHarness loop(200ms, 600s);
        loop.start_loop();
        auto waiting = start(testing::awaited_command(
            loop.client, Command{std::nullopt, "describe", nullptr, nullptr}));
        read_command(*loop.first, "describe");
        // The client may stop reading before the frame ends, so the send may fail.
        (void)loop.first->send_raw(c.frame);

        auto failed = finish(waiting);
        ASSERT_TRUE(failed.has_error());
        // The failure is reported with the closed-connection text.
        EXPECT_EQ(failed.error().fmt(), "control connection is closed");
        auto second = loop.accept_reconnect({{"channels", {{{"channel", "ch-1"}}}}});
        // The resync's channel reaches the handler once the resync's reply is read.
        const auto reattached = loop.handler->next_call();
        ASSERT_NE(reattached, nullptr);
        EXPECT_EQ(reattached->channel(), "ch-1");
        EXPECT_TRUE(reattached->reattached());
        const auto read_errors = loop.capture.sink().with_message("control: read error");
        ASSERT_EQ(read_errors.size(), 1u);
        // The read error carries the message of the Beast error the refused frame caused.
        EXPECT_EQ(read_errors[0].field("error"), boost::system::error_code(c.error).message());
        const auto warnings = loop.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, connection_closed);
    }
}

}  // namespace
}  // namespace korvel::control
