/*
 * Tests the registry that turns inbound control events into per-channel calls. A StasisStart with
 * a channel makes a CallHandle and hands it to the installed handler. Later events for that
 * channel go into the call's queue, which ends on StasisEnd, on a second StasisStart, when a
 * reattach replaces the call, at a resync that does not list the call, or when the client stops. A
 * fake transport records what calls send and answers later on the runtime, so verb tests see both
 * the outgoing command and the reply. Queue readers run on one strand, so ordering and
 * cancellation can be tested.
 */
#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/wire/replies.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/control/client.hpp"
#include "korvel/control/support/runtime.hpp"
#include "support/awaited.hpp"
#include "support/capturing_sink.hpp"
#include "support/client_test_support.hpp"
#include "support/event_payload.hpp"
#include "support/recording_handler.hpp"
#include "support/test_peer.hpp"
#include "wire/frame_reader.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using testing::CapturedEvent;
using testing::RecordingHandler;
using testing::run_blocking;
using testing::ScopedCapture;
using namespace std::chrono_literals;

// Records every command and answers each with `answer`, later and on the runtime.
class FakeTransport final : public CallTransport {
  public:
    // Every command gets a copy of this one answer; the default is a null Json, which the verb
    // tests treat as success.
    explicit FakeTransport(Result<Json> answer = Json()) : answer_(std::move(answer)) {}

    // The command is recorded under the lock before the reply is posted, so sent() already lists
    // it when the reply arrives. The handler always runs later on the runtime, never inside
    // send_command.
    void send_command(Command command, ReplyHandler on_outcome) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(std::move(command));
        }
        // `answer_` is captured by copy, so each posted reply owns its own Result even if the
        // handler moves from it.
        asio::post(runtime_executor(),
                   [answer = answer_, on_outcome = std::move(on_outcome)] { on_outcome(answer); });
    }

    // Returns a copy taken under the lock, so the test can inspect it while runtime threads may
    // still be sending.
    std::vector<Command> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    // Mutable so that the const sent() can lock it.
    mutable std::mutex mutex_;
    std::vector<Command> sent_;
    Result<Json> answer_;
};

// A null channel makes a frame with no channel, which the drop tests rely on. If serialisation
// fails, EXPECT_TRUE fails the test but the frame is still returned.
EventFrame event(std::string name, std::optional<std::string> channel, Json payload = Json()) {
    EventFrame frame;
    frame.type = FrameType::Event;
    frame.event = std::move(name);
    frame.channel = std::move(channel);
    // append_json_text appends, so the payload is emptied first to hold exactly one JSON text.
    frame.payload.clear();
    EXPECT_TRUE(append_json_text(frame.payload, payload));
    return frame;
}

// The fixed app, ids and `{"args":["a"]}` payload are what the StasisStart test checks field by
// field.
EventFrame stasis_start(std::string channel) {
    auto frame = event("StasisStart", std::move(channel), Json{{"args", Json::array({"a"})}});
    frame.app = "ivr";
    frame.call_id = "call-1";
    frame.sip_call_id = "abc@host";
    return frame;
}

// Blocks until the queue yields an item; nullopt means the queue has ended.
std::optional<QueuedEvent> next_event(CallHandle& call) {
    return run_blocking(testing::next_event(call));
}

// Turns an item into its kind's name, or "<end>" for an ended queue, so expectations compare plain
// strings.
std::string kind_of(const std::optional<QueuedEvent>& item) {
    return item ? std::string(item->kind.name()) : std::string("<end>");
}

// The handler is installed in the constructor, so every StasisStart a test dispatches reaches it.
// The shared transport answers null.
class CallRegistryTest : public ::testing::Test {
  protected:
    CallRegistryTest() { registry->install_handler(handler); }

    std::shared_ptr<CallRegistry> registry = CallRegistry::create();
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<CallTransport> transport = std::make_shared<FakeTransport>();
};

// The payloads cover integers beyond 64 bits, floats at the edges of the double range, escapes and
// surrogate pairs, empty containers, 101 levels of nesting, duplicate keys, loose whitespace, and
// non-object top-level values.
TEST_F(CallRegistryTest, ACallGivesBackItsPayloadExactlyAsItArrived) {
    std::string deep = "0";
    // After the loop, deep is 100 nested array brackets around 0, e.g. after two turns it is
    // "[[0]]".
    for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
    const std::vector<std::string> payloads = {
        R"({"big":123456789012345678901234567890,"neg":-98765432109876543210})",
        R"({"f":0.1,"g":-0.0,"h":1e300,"i":5e-324,"j":1.0,"k":18446744073709551615,"l":-9223372036854775808})",
        R"({"text":"caf\u00e9 \u2603 \ud83d\ude00 ü","esc":"a\"b\\c\n\u0001"})",
        R"({"a":{},"b":[],"c":[{},[]],"d":"","e":null,"t":true})",
        R"({"deep":)" + deep + "}",
        R"({"same":1,"same":2})",
        "{ \"s\" : \"a b \\\" c \\\\\" ,\n\t\"t\" : [ 1 , \"x y\" ] }",
        "[]",
        "7",
    };
    // Every payload reuses channel ch-p; the StasisEnd at the bottom ends each call before the
    // next StasisStart.
    for (const auto& text : payloads) {
        SCOPED_TRACE(text);
        auto expected = parse_json_text(text);
        ASSERT_TRUE(expected);
        // Through the frame reader, which may keep the payload as the text that arrived.
        auto read = read_inbound_frame(
            R"({"type":"event","event":"StasisStart","channel":"ch-p","app":"ivr","payload":)" +
            text + "}");
        auto* frame = std::get_if<EventFrame>(&read);
        ASSERT_NE(frame, nullptr);
        // The read frame is moved in, so whatever form the reader kept the payload in is what the
        // registry receives.
        registry->dispatch_event(std::move(*frame), transport);
        auto call = handler->next_call();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->payload(), *expected);
        // Comparing re-serialised text as well as values catches a payload that compares equal but
        // prints differently.
        std::string again;
        ASSERT_TRUE(append_json_text(again, call->payload()));
        std::string original;
        ASSERT_TRUE(append_json_text(original, *expected));
        EXPECT_EQ(again, original);
        // Ends the call so no open queue on ch-p carries into the next iteration.
        registry->dispatch_event(event("StasisEnd", "ch-p"), transport);
    }
}

// All three events are dispatched before anything is read. The StasisStart itself is not queued,
// so the first item is the DTMF.
TEST_F(CallRegistryTest, StasisStartMakesACallWhoseQueueStartsWithTheNextEvent) {
    registry->dispatch_event(stasis_start("ch-1"), transport);
    registry->dispatch_event(event("ChannelDtmfReceived", "ch-1", Json{{"digit", "5"}}), transport);
    registry->dispatch_event(event("StasisEnd", "ch-1"), transport);

    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->channel(), "ch-1");
    EXPECT_EQ(call->call_id(), "call-1");
    EXPECT_EQ(call->sip_call_id(), "abc@host");
    EXPECT_EQ(call->app(), "ivr");
    EXPECT_EQ(call->payload(), (Json{{"args", Json::array({"a"})}}));
    EXPECT_FALSE(call->reattached());
    EXPECT_EQ(call->transport(), transport);

    auto dtmf = next_event(*call);
    ASSERT_TRUE(dtmf);
    EXPECT_TRUE(dtmf->kind.is(EventKind::Named::ChannelDtmfReceived));
    EXPECT_EQ(testing::payload_of(dtmf->event), (Json{{"digit", "5"}}));
    EXPECT_EQ(dtmf->event.channel, "ch-1");
    EXPECT_EQ(kind_of(next_event(*call)), "StasisEnd");
    // Once the queue has ended, every further read keeps returning the end.
    EXPECT_EQ(kind_of(next_event(*call)), "<end>");
    EXPECT_EQ(kind_of(next_event(*call)), "<end>");
}

// The second StasisStart on ch-1 ends the first queue after the events already in it. Events after
// that go only to the second call.
TEST_F(CallRegistryTest, ASecondStasisStartEndsTheFirstQueueAndMakesASecondCall) {
    registry->dispatch_event(stasis_start("ch-1"), transport);
    auto first = handler->next_call();
    ASSERT_NE(first, nullptr);
    registry->dispatch_event(event("PlayStarted", "ch-1"), transport);
    registry->dispatch_event(stasis_start("ch-1"), transport);
    registry->dispatch_event(event("PlayFinished", "ch-1"), transport);

    auto second = handler->next_call();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(kind_of(next_event(*first)), "PlayStarted");
    EXPECT_EQ(kind_of(next_event(*first)), "<end>");
    EXPECT_EQ(kind_of(next_event(*second)), "PlayFinished");
}

// payload_text drops whitespace between tokens but keeps spaces, escaped quotes and backslashes
// inside strings. For example, `{ "s" : "a b \" c \\" , ...}` becomes `{"s":"a b \" c \\",...}`.
TEST_F(CallRegistryTest, AParkedCallKeepsItsPayloadWithoutTheSpaceBetweenTokens) {
    auto read = read_inbound_frame(
        "{\"type\":\"event\",\"event\":\"StasisStart\",\"channel\":\"ch-s\",\"payload\":"
        "{ \"s\" : \"a b \\\" c \\\\\" ,\n\t\"t\" : [ 1 , \"x y\" ] } }");
    auto* frame = std::get_if<EventFrame>(&read);
    ASSERT_NE(frame, nullptr);
    registry->dispatch_event(std::move(*frame), transport);
    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->payload_text(), R"({"s":"a b \" c \\","t":[1,"x y"]})");
}

// A name outside the known set becomes an Other kind that keeps its name. The lowercase
// "stasisend" is such a name.
TEST_F(CallRegistryTest, UnknownNamesArriveAsOtherUnderTheirOwnName) {
    registry->dispatch_event(stasis_start("ch-1"), transport);
    registry->dispatch_event(event("RecordingFinished", "ch-1", Json{{"id", "r1"}}), transport);
    registry->dispatch_event(event("stasisend", "ch-1"), transport);
    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);

    auto recording = next_event(*call);
    ASSERT_TRUE(recording);
    EXPECT_TRUE(recording->kind.is_other());
    EXPECT_EQ(recording->kind.name(), "RecordingFinished");
    EXPECT_EQ(testing::payload_of(recording->event), (Json{{"id", "r1"}}));
    // Names are case-sensitive: this is no StasisEnd, so the queue stays open.
    auto lower = next_event(*call);
    ASSERT_TRUE(lower);
    EXPECT_TRUE(lower->kind.is_other());
    // The event helper's default payload comes back as null.
    EXPECT_TRUE(testing::payload_of(lower->event).is_null());
}

// An event for an ended call, for a channel never started, or with no channel at all is dropped.
// None of these emits a diagnostic.
TEST_F(CallRegistryTest, EventsWithoutALiveCallAreDroppedSilently) {
    ScopedCapture capture;
    registry->dispatch_event(stasis_start("ch-1"), transport);
    registry->dispatch_event(event("StasisEnd", "ch-1"), transport);
    registry->dispatch_event(event("ChannelDtmfReceived", "ch-1"), transport);
    registry->dispatch_event(event("ChannelDtmfReceived", "never-started"), transport);
    registry->dispatch_event(event("ChannelDtmfReceived", std::nullopt), transport);
    registry->dispatch_event(event("StasisEnd", std::nullopt), transport);

    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(kind_of(next_event(*call)), "StasisEnd");
    EXPECT_EQ(kind_of(next_event(*call)), "<end>");
    // The capture saw nothing, so all four drops were silent.
    EXPECT_TRUE(capture.sink().events().empty());
}

// Only a StasisStart with no channel warns when dropped; other channel-less events stay silent, as
// the previous test shows.
TEST_F(CallRegistryTest, StasisStartWithoutAChannelIsDroppedWithAWarning) {
    ScopedCapture capture;
    registry->dispatch_event(event("StasisStart", std::nullopt), transport);
    registry->dispatch_event(stasis_start("ch-2"), transport);

    // No task was started for the first frame, so the first call is the second one.
    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->channel(), "ch-2");
    auto warnings =
        capture.sink().with_message("control(sip): StasisStart without a channel \u2014 dropping");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, diagnostics::Level::Warn);
    EXPECT_EQ(warnings[0].target, diagnostics::target::sip);
}

// With no handler installed, the StasisStart is dropped with one Debug event carrying its channel.
// The later DTMF for that channel adds no second event.
TEST(CallRegistry, WithoutAHandlerANewCallIsDroppedWithADebugEvent) {
    ScopedCapture capture;
    auto registry = CallRegistry::create();
    auto transport = std::make_shared<FakeTransport>();
    registry->dispatch_event(stasis_start("ch-1"), transport);
    registry->dispatch_event(event("ChannelDtmfReceived", "ch-1"), transport);

    auto dropped =
        capture.sink().with_message("control(sip): no handler/stream \u2014 call dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, diagnostics::Level::Debug);
    EXPECT_EQ(dropped[0].target, diagnostics::target::sip);
    EXPECT_EQ(dropped[0].field("channel"), "ch-1");
    // Exactly one captured event means the DTMF for the dropped channel logged nothing.
    EXPECT_EQ(capture.sink().events().size(), 1u);
}

// The recording handler here is built with ClientError::closed(). The registry logs a warning
// whose error field holds that error's text.
TEST(CallRegistry, AHandlerErrorIsLoggedWithItsText) {
    ScopedCapture capture;
    auto registry = CallRegistry::create();
    auto handler = std::make_shared<RecordingHandler>(ClientError::closed());
    registry->install_handler(handler);
    registry->dispatch_event(stasis_start("ch-1"), std::make_shared<FakeTransport>());
    ASSERT_NE(handler->next_call(), nullptr);

    // wait_for_events polls, because the warning can be logged on the runtime after next_call has
    // already returned.
    auto warnings =
        testing::wait_for_events(capture.sink(), "control(sip): call handler returned an error", 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, diagnostics::Level::Warn);
    EXPECT_EQ(warnings[0].field("error"), "control connection is closed");
}

// Takes each call on the thread that dispatches it.
class StartingHandler final : public CallHandler {
  public:
    // Even when run as a coroutine, a call ends up in the same recorder.
    asio::awaitable<Result<void>> on_call(std::shared_ptr<CallHandle> call) override {
        start_without_runtime(std::move(call));
        co_return Result<void>();
    }
    // Returning true makes the registry call start_without_runtime; the test below shows it
    // happens on the dispatching thread before dispatch_event returns.
    bool starts_without_runtime() const override { return true; }
    void start_without_runtime(std::shared_ptr<CallHandle> call) override {
        // Locked because the test thread reads started while dispatch may append to it.
        std::lock_guard lock(mutex);
        started.emplace_back(std::move(call), std::this_thread::get_id());
    }

    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<CallHandle>, std::thread::id>> started;
};

// No waiting is needed: both starts are recorded, on the test thread and in dispatch order, by the
// time the dispatch calls return.
TEST(CallRegistry, AHandlerThatStartsWithoutTheRuntimeTakesEachCallAtOnceInOrder) {
    auto registry = CallRegistry::create();
    auto handler = std::make_shared<StartingHandler>();
    registry->install_handler(handler);
    auto transport = std::make_shared<FakeTransport>();
    registry->dispatch_event(stasis_start("ch-1"), transport);
    registry->dispatch_event(stasis_start("ch-2"), transport);
    registry->dispatch_event(event("ChannelDtmfReceived", "ch-1"), transport);

    std::lock_guard lock(handler->mutex);
    ASSERT_EQ(handler->started.size(), 2u);
    EXPECT_EQ(handler->started[0].first->channel(), "ch-1");
    EXPECT_EQ(handler->started[1].first->channel(), "ch-2");
    // Both thread ids equal the test thread's, which shows the handler was not run on the runtime.
    EXPECT_EQ(handler->started[0].second, std::this_thread::get_id());
    EXPECT_EQ(handler->started[1].second, std::this_thread::get_id());
    // An event that comes after the start still reaches the call's queue.
    EXPECT_EQ(kind_of(next_event(*handler->started[0].first)), "ChannelDtmfReceived");
}

// A reattach for a channel that already has a call ends the old queue and makes a new call marked
// reattached. The new call has no app and empty ids, and its payload is built from the snapshot,
// with empty call_id and sip_call_id keys.
TEST_F(CallRegistryTest, AReattachedCallHasNoAppAndTheSnapshotAsPayload) {
    registry->dispatch_event(stasis_start("ch-1"), transport);
    auto original = handler->next_call();
    ASSERT_NE(original, nullptr);

    ChannelSnapshot snapshot;
    snapshot.channel = "ch-1";
    snapshot.state = "Up";
    snapshot.vars = {{"k", "v"}};
    registry->reattach(snapshot, transport);
    registry->dispatch_event(event("ChannelHold", "ch-1"), transport);

    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->reattached());
    EXPECT_EQ(call->app(), std::nullopt);
    EXPECT_EQ(call->call_id(), "");
    EXPECT_EQ(call->sip_call_id(), "");
    EXPECT_EQ(call->transport(), transport);
    EXPECT_EQ(call->payload(), (Json{{"call_id", ""},
                                     {"channel", "ch-1"},
                                     {"sip_call_id", ""},
                                     {"state", "Up"},
                                     {"vars", {{"k", "v"}}}}));
    // The original call's queue ends without receiving ChannelHold, which goes to the reattached
    // call.
    EXPECT_EQ(kind_of(next_event(*original)), "<end>");
    EXPECT_EQ(kind_of(next_event(*call)), "ChannelHold");
}

// These texts are matched exactly, including the em dash escape.
constexpr std::string_view not_held_message =
    "control(sip): channel not held after resync \u2014 call ended";
constexpr std::string_view stopped_message = "control(sip): client stopped \u2014 call ended";

ChannelSnapshot snapshot_of(std::string channel) {
    ChannelSnapshot snapshot;
    snapshot.channel = std::move(channel);
    return snapshot;
}

// A multiset makes the check independent of logging order while still showing duplicates; a
// missing channel field counts as "?".
std::multiset<std::string> channels_of(const std::vector<CapturedEvent>& events) {
    std::multiset<std::string> channels;
    for (const auto& event : events) channels.insert(event.field("channel").value_or("?"));
    return channels;
}

// await_resync marks the calls that exist so far. Calls made afterwards, by StasisStart or
// reattach, are exempt. end_calls_not_resynced then ends every marked call that was not
// reattached, logging each at Info.
TEST_F(CallRegistryTest, AResyncEndsTheCallsFromBeforeTheReconnectThatItDoesNotList) {
    ScopedCapture capture;
    for (const char* channel : {"gone", "also-gone", "kept"})
        registry->dispatch_event(stasis_start(channel), transport);
    // next_calls keys calls by channel; a reattached call's key is its channel followed by "
    // reattached".
    auto before = handler->next_calls(3);
    ASSERT_EQ(before.size(), 3u);
    registry->dispatch_event(event("ChannelDtmfReceived", "gone"), transport);

    registry->await_resync();
    // The new connection delivers before the resync's reply: a new call, and an event of a
    // call from before, which still reaches it.
    registry->dispatch_event(stasis_start("fresh"), transport);
    // An event for a marked call is still queued while the resync is undecided.
    registry->dispatch_event(event("ChannelHold", "gone"), transport);
    registry->reattach(snapshot_of("kept"), transport);
    registry->end_calls_not_resynced();
    auto after = handler->next_calls(2);
    ASSERT_EQ(after.size(), 2u);
    ASSERT_TRUE(after.contains("fresh"));
    ASSERT_TRUE(after.contains("kept reattached"));

    // What was queued is read, then the end.
    EXPECT_EQ(kind_of(next_event(*before["gone"])), "ChannelDtmfReceived");
    EXPECT_EQ(kind_of(next_event(*before["gone"])), "ChannelHold");
    EXPECT_EQ(kind_of(next_event(*before["gone"])), "<end>");
    EXPECT_EQ(kind_of(next_event(*before["also-gone"])), "<end>");
    // Replaced by its re-attached call, as before.
    EXPECT_EQ(kind_of(next_event(*before["kept"])), "<end>");

    const auto ended = capture.sink().with_message(not_held_message);
    EXPECT_EQ(channels_of(ended), (std::multiset<std::string>{"also-gone", "gone"}));
    for (const auto& event : ended) {
        EXPECT_EQ(event.level, diagnostics::Level::Info);
        EXPECT_EQ(event.target, diagnostics::target::sip);
    }

    // The calls made since the reconnect stand through the next resync.
    registry->end_calls_not_resynced();
    EXPECT_EQ(capture.sink().with_message(not_held_message).size(), 2u);
    for (const char* channel : {"fresh", "kept"})
        registry->dispatch_event(event("PlayStarted", channel), transport);
    EXPECT_EQ(kind_of(next_event(*after["fresh"])), "PlayStarted");
    EXPECT_EQ(kind_of(next_event(*after["kept reattached"])), "PlayStarted");
}

// Two reconnects in a row leave the call marked, and it keeps receiving events. Only the later
// end_calls_not_resynced ends it, with one Info log.
TEST_F(CallRegistryTest, ACallAwaitsEveryReconnectUntilAResyncDecides) {
    ScopedCapture capture;
    registry->dispatch_event(stasis_start("ch-1"), transport);
    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    // A reconnect whose resync failed decides nothing; the next one that succeeds does.
    registry->await_resync();
    registry->await_resync();
    registry->dispatch_event(event("ChannelHold", "ch-1"), transport);
    EXPECT_EQ(kind_of(next_event(*call)), "ChannelHold");
    EXPECT_TRUE(capture.sink().with_message(not_held_message).empty());
    registry->end_calls_not_resynced();
    EXPECT_EQ(kind_of(next_event(*call)), "<end>");
    EXPECT_EQ(channels_of(capture.sink().with_message(not_held_message)),
              (std::multiset<std::string>{"ch-1"}));
}

// end_all_calls ends both StasisStart and reattached calls on the transport, logging one Debug
// event per channel. Events already queued are still read before the end.
TEST_F(CallRegistryTest, AStoppedClientEndsEveryCall) {
    ScopedCapture capture;
    registry->dispatch_event(stasis_start("ch-1"), transport);
    registry->reattach(snapshot_of("ch-2"), transport);
    auto calls = handler->next_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    registry->dispatch_event(event("ChannelHold", "ch-1"), transport);

    registry->end_all_calls(transport);
    EXPECT_EQ(kind_of(next_event(*calls["ch-1"])), "ChannelHold");
    EXPECT_EQ(kind_of(next_event(*calls["ch-1"])), "<end>");
    EXPECT_EQ(kind_of(next_event(*calls["ch-2 reattached"])), "<end>");
    const auto ended = capture.sink().with_message(stopped_message);
    EXPECT_EQ(channels_of(ended), (std::multiset<std::string>{"ch-1", "ch-2"}));
    for (const auto& event : ended) EXPECT_EQ(event.level, diagnostics::Level::Debug);

    // A reader of the stopped client may still be handing on an event: it starts no call,
    // while another transport's does.
    registry->dispatch_event(stasis_start("late"), transport);
    registry->reattach(snapshot_of("late-reattached"), transport);
    registry->dispatch_event(stasis_start("other"), std::make_shared<FakeTransport>());
    // The first call after the stop is "other", so neither "late" nor "late-reattached" made a
    // call on the stopped transport.
    auto after = handler->next_call();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->channel(), "other");
}

// attach_to_client returns a handle sharing the client's inner object and a registry fed by it.
// Events dispatched through the inner object become calls even with a null transport.
TEST(CallRegistry, AttachedToAClientItTurnsTheClientsEventsIntoCalls) {
    Client client(ClientConfig{.url = "ws://127.0.0.1:9/control/ws",
                               .app = "ivr",
                               .token = "t",
                               .reply_timeout = Duration{1, 0},
                               .reconnect_backoff = Duration{1, 0},
                               .protocol = 1});
    auto [attached, registry] = attach_to_client(client);
    EXPECT_EQ(attached.inner(), client.inner());
    auto handler = std::make_shared<RecordingHandler>();
    registry->install_handler(handler);

    client.inner()->dispatch_event(stasis_start("ch-1"), nullptr);
    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->channel(), "ch-1");
    // The call sends through the client, which has no session.
    auto sent = run_blocking(testing::send_verb(*call, SipVerb::Answer, Json::object()));
    ASSERT_TRUE(sent.has_error());
    EXPECT_EQ(sent.error(), ClientError::closed());
}

// A call addresses its commands by `{"channel": ...}` in the sip module using each verb's wire
// name. The transport's outcome, success or rejection, comes back to the caller unchanged.
TEST_F(CallRegistryTest, SendVerbAddressesTheCallAndReturnsTheTransportsOutcome) {
    auto fake = std::make_shared<FakeTransport>(Json{{"value", "x"}});
    registry->dispatch_event(stasis_start("ch-7"), fake);
    auto call = handler->next_call();
    ASSERT_NE(call, nullptr);

    EXPECT_EQ(call->target(), (Json{{"channel", "ch-7"}}));
    auto reply = run_blocking(testing::send_verb(*call, SipVerb::GetHeader, Json{{"name", "X-A"}}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (Json{{"value", "x"}}));
    auto played = run_blocking(
        testing::play(*call, PlaySource{PlaySource::File{"hello.wav"}}, PlayOptions{}));
    // Play only needs a successful outcome; the content of the fake's answer does not matter here.
    EXPECT_TRUE(played.has_value());

    auto sent = fake->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].module, "sip");
    EXPECT_EQ(sent[0].verb, "get_header");
    EXPECT_EQ(sent[0].target, (Json{{"channel", "ch-7"}}));
    EXPECT_EQ(sent[0].args, (Json{{"name", "X-A"}}));
    EXPECT_EQ(sent[1].verb, "play");
    // A File source is sent as `{"file": name}`; the default PlayOptions add nothing to the args.
    EXPECT_EQ(sent[1].args, (Json{{"file", "hello.wav"}}));

    auto refused = std::make_shared<FakeTransport>(
        ClientError::rejected(ControlErrorCode::InvalidState, "not ringing"));
    registry->dispatch_event(stasis_start("ch-8"), refused);
    auto refused_call = handler->next_call();
    ASSERT_NE(refused_call, nullptr);
    auto rejected =
        run_blocking(testing::send_verb(*refused_call, SipVerb::Answer, Json::object()));
    ASSERT_TRUE(rejected.has_error());
    EXPECT_EQ(rejected.error(),
              ClientError::rejected(ControlErrorCode::InvalidState, "not ringing"));
}

// Checks the wire name of every verb by its enum index; the size check comes first so the loop
// cannot run past expected.
TEST(SipVerb, WireNamesInOrder) {
    const std::vector<std::string_view> expected{
        "originate",     "answer",       "ring",         "progress",     "reject",
        "hangup",        "refer",        "accept_refer", "reject_refer", "bridge",
        "unbridge",      "replace_peer", "route",        "dial",         "set_header",
        "remove_header", "get_header",   "play",         "stop",         "dtmf",
        "hold",          "unhold",       "stream_start", "stream_stop",  "record_start",
        "record_stop"};
    // If this assertion fails, the test stops before the loop indexes past the end of expected.
    ASSERT_EQ(expected.size(), sip_verb_count);
    for (std::size_t index = 0; index < sip_verb_count; ++index)
        EXPECT_EQ(wire_name(static_cast<SipVerb>(index)), expected[index]) << index;
}

// A string comes back only from an object whose "value" member is text. An empty string counts; a
// number, a null, another key, or a bare string does not.
TEST(ReplyStringValue, OnlyATextValueMemberCounts) {
    const std::vector<std::pair<Json, std::optional<std::string>>> cases{
        {Json{{"value", "abc"}}, "abc"},
        {Json{{"value", ""}}, ""},
        {Json{{"value", 5}}, std::nullopt},
        {Json{{"value", nullptr}}, std::nullopt},
        {Json{{"other", "abc"}}, std::nullopt},
        {Json("abc"), std::nullopt},
        {Json(), std::nullopt},
    };
    for (const auto& [result, expected] : cases)
        EXPECT_EQ(reply_string_value(result), expected) << result.dump();
}

// Readers of one call's queue, each started on a strand so the test knows when it waits.
class EventReaders : public CallRegistryTest {
  protected:
    using Outcome = std::future<std::string>;

    // Every reader test starts with one live call on ch-1.
    void SetUp() override {
        registry->dispatch_event(stasis_start("ch-1"), transport);
        call = handler->next_call();
        ASSERT_NE(call, nullptr);
    }

    // The reader's outcome as text; a cancellation is caught where it is thrown, so no
    // exception crosses threads.
    static asio::awaitable<std::string> read(std::shared_ptr<CallHandle> call) {
        // The reader's coroutine turns its outcome into text here, so the future never carries an
        // exception across threads.
        try {
            co_return kind_of(co_await testing::next_event(*call));
        } catch (const boost::system::system_error& error) {
            // Cancellation surfaces as operation_aborted; any other error becomes "<error>" so the
            // test can tell the two apart.
            co_return error.code() == asio::error::operation_aborted ? "<cancelled>" : "<error>";
        }
    }

    // Starts a reader and returns once it is waiting on the queue.
    Outcome start_reader(asio::cancellation_slot slot = {}) {
        // The reader is spawned onto the strand, and its result is delivered through a future; the
        // slot lets a test cancel it.
        auto outcome = asio::co_spawn(strand, read(call),
                                      asio::bind_cancellation_slot(slot, asio::use_future));
        // Waiting on an empty task posted to the same strand means the reader has run up to its
        // wait on the queue before this returns.
        asio::post(strand, asio::use_future).get();
        return outcome;
    }

    void push(std::string name) {
        registry->dispatch_event(event(std::move(name), "ch-1"), transport);
    }

    // Waits only a bounded time, so a reader that never finishes shows up as "<still waiting>"
    // instead of hanging the test.
    static std::string outcome_of(Outcome& outcome) {
        if (outcome.wait_for(testing::default_wait) != std::future_status::ready)
            return "<still waiting>";
        return outcome.get();
    }

    // One strand runs every reader and the cancellation, so their steps never overlap.
    asio::strand<asio::any_io_executor> strand = asio::make_strand(runtime_executor());
    std::shared_ptr<CallHandle> call;
};

// Two waiting readers get the two events in the order they started waiting.
TEST_F(EventReaders, AreServedOneAtATimeInTheOrderTheyAsked) {
    auto first = start_reader();
    auto second = start_reader();
    push("PlayStarted");
    push("PlayFinished");
    EXPECT_EQ(outcome_of(first), "PlayStarted");
    EXPECT_EQ(outcome_of(second), "PlayFinished");
}

// Cancelling the first reader takes no item from the queue, so the reader behind it gets
// PlayStarted.
TEST_F(EventReaders, ACancelledReaderLeavesTheItemForTheNext) {
    asio::cancellation_signal signal;
    auto cancelled = start_reader(signal.slot());
    auto behind = start_reader();
    // The signal is emitted on the strand because cancellation_signal is not thread-safe and the
    // reader runs there.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(outcome_of(cancelled), "<cancelled>");
    push("PlayStarted");
    EXPECT_EQ(outcome_of(behind), "PlayStarted");
}

// A second StasisStart on ch-1 ends the queue, waking the waiting reader with the end.
TEST_F(EventReaders, AWaitingReaderSeesTheEndOfTheQueue) {
    auto waiting = start_reader();
    registry->dispatch_event(stasis_start("ch-1"), transport);
    EXPECT_EQ(outcome_of(waiting), "<end>");
}

}  // namespace
}  // namespace korvel::control
