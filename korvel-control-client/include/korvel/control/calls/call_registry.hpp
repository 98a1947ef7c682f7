#pragma once
// The calls of one client or one server: turns a connection's events into calls and
// queues each later event on its call.

#include <memory>
#include <string_view>

#include "korvel/control/calls/call_handle.hpp"
#include "korvel/control/calls/call_handler.hpp"
#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/calls/queued_event.hpp"
#include "korvel/control/session_event_sink.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "korvel/control/wire/replies.hpp"

namespace korvel::control {

// The calls of one client or one server, and the sink of its sessions' events.
class CallRegistry final : public SessionEventSink,
                           public std::enable_shared_from_this<CallRegistry> {
  public:
    static std::shared_ptr<CallRegistry> create();

    ~CallRegistry() override;
    CallRegistry(const CallRegistry&) = delete;
    CallRegistry& operator=(const CallRegistry&) = delete;

    // Replaces the handler that new calls are handed to.
    void install_handler(std::shared_ptr<CallHandler> handler);

    // Routes one event: a StasisStart makes a call whose commands go through
    // `transport`; any other event with a channel is queued on that channel's call.
    void dispatch_event(EventFrame frame, const std::shared_ptr<CallTransport>& transport) override;
    // The installed handler's.
    std::shared_ptr<FrameConsumer> frame_consumer() const override;
    // Queues `item` on the channel's call; without a live call it is dropped.
    void deliver(std::string_view channel, QueuedEvent&& item);
    // Starts the handler task of a new call, or drops the call without a handler.
    void dispatch_call(std::shared_ptr<CallHandle> call);
    // Rebuilds a call that the server still held after a reconnect.
    void reattach(const ChannelSnapshot& snapshot, const std::shared_ptr<CallTransport>& transport);

    // Server mode: the connection behind `transport` has closed. The calls it started end,
    // except where a later call of the same channel has taken over.
    void end_calls_of(const std::shared_ptr<CallTransport>& transport);

    // Client mode, before a reconnect: every call so far stands only until a resync that
    // does not list it. A call started or re-attached later is not affected.
    void await_resync();
    // After a resync has re-attached what it listed: the calls still awaiting one are no
    // longer held by the server, and end.
    void end_calls_not_resynced();
    // The client that sends through `transport` has stopped for good: every call ends, and
    // no event or re-attachment starts another through it.
    void end_all_calls(const std::shared_ptr<CallTransport>& transport);

  private:
    struct ConstructionKey {};

  public:
    // Only `create` can name the key; public so that make_shared can construct.
    explicit CallRegistry(ConstructionKey);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel::control
