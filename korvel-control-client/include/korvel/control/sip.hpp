#pragma once
// Calls: the registry that turns a connection's events into calls, the handle of one
// call with its event queue, and the SIP verbs a call sends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/call_transport.hpp"
#include "korvel/control/client.hpp"
#include "korvel/control/client_error.hpp"
#include "korvel/control/media.hpp"
#include "korvel/control/protocol.hpp"
#include "korvel/control/replies.hpp"

namespace korvel::control {

enum class SipVerb : std::uint8_t {
    Originate,
    Answer,
    Ring,
    Progress,
    Reject,
    Hangup,
    Refer,
    AcceptRefer,
    RejectRefer,
    Bridge,
    Unbridge,
    ReplacePeer,
    Route,
    Dial,
    SetHeader,
    RemoveHeader,
    GetHeader,
    Play,
    Stop,
    Dtmf,
    Hold,
    Unhold,
    StreamStart,
    StreamStop,
    RecordStart,
    RecordStop,
};

inline constexpr std::size_t sip_verb_count = 26;

// "accept_refer": the verb as the wire carries it.
std::string_view wire_name(SipVerb verb);

// One item of a call's event queue.
struct QueuedEvent {
    EventFrame event;
    EventKind kind;
    Json payload;

    static QueuedEvent from_event(EventFrame frame);
};

class EventQueue;

// A reader's place in a call's event line, and what hands it its item (or the end).
using EventTicket = std::uint64_t;
using EventHandoff = std::function<void(std::optional<QueuedEvent>)>;

// One call. Nothing but the contents of its queue changes after construction, so
// its fields may be read from any thread.
class CallHandle {
  public:
    struct Fields {
        std::string channel;
        std::optional<std::string> call_id;
        std::optional<std::string> sip_call_id;
        // Absent for a re-attached call.
        std::optional<std::string> app;
        // The StasisStart's payload, or the snapshot's JSON form for a re-attached call.
        Json payload;
        std::shared_ptr<CallTransport> transport;
        // The receiving end of the call's queue.
        std::shared_ptr<EventQueue> events;
        bool reattached = false;
    };

    explicit CallHandle(Fields fields);
    // Releases the receiving end: later pushes to the queue drop their items.
    ~CallHandle();
    CallHandle(const CallHandle&) = delete;
    CallHandle& operator=(const CallHandle&) = delete;

    const std::string& channel() const { return fields_.channel; }
    const std::optional<std::string>& call_id() const { return fields_.call_id; }
    const std::optional<std::string>& sip_call_id() const { return fields_.sip_call_id; }
    const std::optional<std::string>& app() const { return fields_.app; }
    const Json& payload() const { return fields_.payload; }
    bool reattached() const { return fields_.reattached; }
    const std::shared_ptr<CallTransport>& transport() const { return fields_.transport; }

    // {"channel": <channel id>}
    Json target() const;

    // Sends module "sip", the verb's wire name, this call's target and `args`; the
    // outcome is the transport's, unchanged. The caller keeps the handle alive until
    // the awaitable completes.
    boost::asio::awaitable<Result<Json>> send_verb(SipVerb verb, Json args) const;

    // send_verb without a coroutine: `on_outcome` takes the transport's outcome. The
    // caller keeps the handle alive until then.
    void start_verb(SipVerb verb, Json args, ReplyHandler on_outcome) const;

    // `play` with the source's member and the set options; the reply's result is dropped.
    boost::asio::awaitable<Result<void>> play(const PlaySource& source,
                                              const PlayOptions& options) const;

    // The next event of this call, or nothing once its queue has ended. Concurrent
    // readers are served one at a time in the order they asked, each with its own item.
    // A reader cancelled through its cancellation slot ends with asio's operation_aborted
    // and leaves the item it had not yet taken queued for the next reader.
    boost::asio::awaitable<std::optional<QueuedEvent>> next_event();

    // The item or the end when it can be had at once without waiting; nothing otherwise.
    std::optional<std::optional<QueuedEvent>> try_take_event();
    // next_event for a caller without a coroutine: the item or the end at once when no
    // reader is ahead, otherwise nothing, and `handoff` waits in the same line under
    // `ticket` (unique among the waiting handoffs); it is then called once, on the thread
    // that brings the item, and must not block.
    std::optional<std::optional<QueuedEvent>> take_event_or_wait(EventTicket ticket,
                                                                 EventHandoff handoff);
    // Leaves the line; false when the reader has been served already.
    bool withdraw_event_wait(EventTicket ticket);
    // An item handed to a reader that went away before taking it: it goes to the next
    // reader, or back to the front of the queue.
    void give_back_event(QueuedEvent item);
    // An item its reader is done with: freed on the thread that queues the next one, the
    // thread that built it, so that reader and sender never share an allocator arena.
    void recycle_event(QueuedEvent item);

  private:
    Fields fields_;
};

// What the registry hands every new call to.
class CallHandler {
  public:
    virtual ~CallHandler() = default;
    virtual boost::asio::awaitable<Result<void>> call(std::shared_ptr<CallHandle> call) = 0;
};

// The calls of one client or one server.
class CallRegistry : public std::enable_shared_from_this<CallRegistry> {
  public:
    static std::shared_ptr<CallRegistry> create();

    // Makes a registry for `client` and installs the router that feeds it as the
    // client's inbound sink, replacing any earlier sink.
    static std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(Client client);
    // The same with a registry made beforehand, so that its handler can be in place before
    // the client connects.
    static std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(
        Client client, std::shared_ptr<CallRegistry> registry);

    ~CallRegistry();
    CallRegistry(const CallRegistry&) = delete;
    CallRegistry& operator=(const CallRegistry&) = delete;

    // Replaces the handler that new calls are handed to.
    void install_handler(std::shared_ptr<CallHandler> handler);

    // Routes one event: a StasisStart makes a call whose commands go through
    // `transport`; any other event with a channel is queued on that channel's call.
    void dispatch_event(EventFrame frame, const std::shared_ptr<CallTransport>& transport);
    // Queues `item` on the channel's call; without a live call it is dropped.
    void deliver(std::string_view channel, QueuedEvent&& item);
    // Starts the handler task of a new call, or drops the call without a handler.
    void dispatch_call(std::shared_ptr<CallHandle> call);
    // Rebuilds a call that the server still held after a reconnect.
    void reattach(const ChannelSnapshot& snapshot, const std::shared_ptr<CallTransport>& transport);

    // The connection behind `transport` has closed: ends the calls it started on
    // `channels`, except where a later call of the same channel has taken over.
    void end_calls_of(std::span<const std::string> channels,
                      const std::shared_ptr<CallTransport>& transport);

  private:
    struct ConstructionKey {};

  public:
    // Only `create` can name the key; public so that make_shared can construct.
    explicit CallRegistry(ConstructionKey);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The body of the task that runs one call's handler.
boost::asio::awaitable<void> run_call_handler(std::shared_ptr<CallHandler> handler,
                                              std::shared_ptr<CallHandle> call);

// Client mode: the inbound sink that feeds a registry, every call sending through the
// client's transport.
class ClientInboundRouter final : public InboundSink {
  public:
    ClientInboundRouter(std::shared_ptr<CallRegistry> registry,
                        std::shared_ptr<CallTransport> transport);

    void call(InboundItem item) override;

  private:
    std::shared_ptr<CallRegistry> registry_;
    std::shared_ptr<CallTransport> transport_;
};

// The text of a result's "value" member, when there is one and it is a text.
std::optional<std::string> reply_string_value(const Json& result);

}  // namespace korvel::control
