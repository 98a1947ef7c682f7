#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "calls/event_queue.hpp"
#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/support/diagnostics.hpp"
#include "korvel/control/support/runtime.hpp"

namespace korvel::control {

namespace asio = boost::asio;
using diagnostics::Level;

namespace {

struct ChannelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view channel) const noexcept {
        return std::hash<std::string_view>{}(channel);
    }
};

struct ChannelEntry {
    EventSender sender;
    // Which connection's transport the call was made with, so that the end of that
    // connection ends this call and no later one of the same channel.
    std::weak_ptr<CallTransport> origin;
    // Made before the client's latest reconnect, and not yet listed by a resync after it.
    bool awaiting_resync = false;
};

using ChannelTable = std::unordered_map<std::string, ChannelEntry, ChannelHash, std::equal_to<>>;
using TakenChannels = std::vector<ChannelTable::node_type>;

// Ends each taken call, then says so under its channel.
void end_taken(TakenChannels taken, Level level, std::string_view message) {
    for (auto& node : taken) {
        const std::string channel = std::move(node.key());
        node = {};
        diagnostics::emit(level, diagnostics::target::sip, message, {{"channel", channel}});
    }
}

bool same_owner(const std::weak_ptr<CallTransport>& a, const std::shared_ptr<CallTransport>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

struct CallRegistry::State {
    mutable std::mutex handler_mutex;
    std::shared_ptr<CallHandler> handler;

    // Holds the only sending end of each call's queue: dropping an entry ends that queue.
    std::mutex channels_mutex;
    ChannelTable channels;
    // The transports of stopped clients, under `channels_mutex`: an event that a stopped
    // client's reader was still routing must not start a call that nothing would end.
    std::vector<std::weak_ptr<CallTransport>> stopped;

    // Null when `transport` is a stopped client's.
    std::shared_ptr<EventQueue> register_channel(const std::string& channel,
                                                 const std::shared_ptr<CallTransport>& transport);

    // Takes the entries that `pick` chooses out of the table. Their calls end as they are
    // released, outside the lock, since ending a queue wakes its readers.
    template <class Pick>
    TakenChannels take_channels(Pick pick) {
        TakenChannels taken;
        std::lock_guard lock(channels_mutex);
        for (auto entry = channels.begin(); entry != channels.end();) {
            auto next = std::next(entry);
            if (pick(entry->second)) taken.push_back(channels.extract(entry));
            entry = next;
        }
        return taken;
    }
};

std::shared_ptr<EventQueue> CallRegistry::State::register_channel(
    const std::string& channel, const std::shared_ptr<CallTransport>& transport) {
    auto queue = EventQueue::create();
    ChannelEntry entry{EventSender(queue), transport};
    std::lock_guard lock(channels_mutex);
    if (std::ranges::any_of(stopped,
                            [&](const auto& origin) { return same_owner(origin, transport); }))
        return nullptr;
    // An older entry of the channel is released here, which ends its call's queue.
    channels.insert_or_assign(channel, std::move(entry));
    return queue;
}

CallRegistry::CallRegistry(ConstructionKey) : state_(std::make_unique<State>()) {}

CallRegistry::~CallRegistry() = default;

std::shared_ptr<CallRegistry> CallRegistry::create() {
    return std::make_shared<CallRegistry>(ConstructionKey{});
}

void CallRegistry::install_handler(std::shared_ptr<CallHandler> handler) {
    std::shared_ptr<CallHandler> replaced;
    std::lock_guard lock(state_->handler_mutex);
    replaced = std::exchange(state_->handler, std::move(handler));
}

std::shared_ptr<FrameConsumer> CallRegistry::frame_consumer() const {
    std::lock_guard lock(state_->handler_mutex);
    return state_->handler ? state_->handler->frame_consumer() : nullptr;
}

void CallRegistry::dispatch_event(EventFrame frame,
                                  const std::shared_ptr<CallTransport>& transport) {
    auto kind = EventKind::from_str(frame.event);
    if (kind.is(EventKind::Named::StasisStart)) {
        if (!frame.channel) {
            diagnostics::emit(Level::Warn, diagnostics::target::sip,
                              "control(sip): StasisStart without a channel \u2014 dropping");
            return;
        }
        auto queue = state_->register_channel(*frame.channel, transport);
        if (!queue) return;
        auto call = std::make_shared<CallHandle>(CallHandle::Fields{
            .channel = std::move(*frame.channel),
            .call_id = std::move(frame.call_id),
            .sip_call_id = std::move(frame.sip_call_id),
            .app = std::move(frame.app),
            .payload = std::move(frame.payload),
            .transport = transport,
            .events = std::move(queue),
            .reattached = false,
        });
        dispatch_call(std::move(call));
        return;
    }
    if (!frame.channel) return;

    const bool ends_call = kind.is(EventKind::Named::StasisEnd);
    // The kind is already known: the name is parsed once per event.
    QueuedEvent item{std::move(frame), std::move(kind)};
    const std::string_view channel = *item.event.channel;
    if (!ends_call) {
        deliver(channel, std::move(item));
        return;
    }
    std::lock_guard lock(state_->channels_mutex);
    auto entry = state_->channels.find(channel);
    if (entry == state_->channels.end()) return;
    entry->second.sender.push(std::move(item));
    // The call reads its StasisEnd, then the end of its queue.
    state_->channels.erase(entry);
}

void CallRegistry::deliver(std::string_view channel, QueuedEvent&& item) {
    std::lock_guard lock(state_->channels_mutex);
    auto entry = state_->channels.find(channel);
    if (entry != state_->channels.end()) entry->second.sender.push(std::move(item));
}

void CallRegistry::dispatch_call(std::shared_ptr<CallHandle> call) {
    std::unique_lock lock(state_->handler_mutex);
    if (state_->handler) {
        // In turn with the calls before it, and with no runtime thread to wake.
        if (state_->handler->starts_without_runtime())
            return state_->handler->start_without_runtime(std::move(call));
        // Posted, never started inline: this runs on the connection's reader, and a handler
        // that blocks must not hold up its connection or the calls behind it.
        asio::post(runtime_executor(), [handler = state_->handler, call = std::move(call)] {
            asio::co_spawn(runtime_executor(), run_call_handler(handler, call), asio::detached);
        });
        return;
    }
    lock.unlock();
    diagnostics::emit(Level::Debug, diagnostics::target::sip,
                      "control(sip): no handler/stream \u2014 call dropped",
                      {{"channel", call->channel()}});
}

void CallRegistry::reattach(const ChannelSnapshot& snapshot,
                            const std::shared_ptr<CallTransport>& transport) {
    auto queue = state_->register_channel(snapshot.channel, transport);
    if (!queue) return;
    std::string payload;
    // The snapshot's texts were read from a checked reply, so they can always be written.
    if (!append_json_text(payload, snapshot.to_value())) payload = "null";
    auto call = std::make_shared<CallHandle>(CallHandle::Fields{
        .channel = snapshot.channel,
        .call_id = snapshot.call_id,
        .sip_call_id = snapshot.sip_call_id,
        .app = std::nullopt,
        .payload = std::move(payload),
        .transport = transport,
        .events = std::move(queue),
        .reattached = true,
    });
    dispatch_call(std::move(call));
}

void CallRegistry::end_calls_of(const std::shared_ptr<CallTransport>& transport) {
    // Ended as they are released, outside the lock: ending a queue wakes its readers.
    auto taken = state_->take_channels(
        [&](const ChannelEntry& entry) { return same_owner(entry.origin, transport); });
}

void CallRegistry::await_resync() {
    std::lock_guard lock(state_->channels_mutex);
    for (auto& [channel, entry] : state_->channels) entry.awaiting_resync = true;
}

void CallRegistry::end_calls_not_resynced() {
    end_taken(
        state_->take_channels([](const ChannelEntry& entry) { return entry.awaiting_resync; }),
        Level::Info, "control(sip): channel not held after resync \u2014 call ended");
}

void CallRegistry::end_all_calls(const std::shared_ptr<CallTransport>& transport) {
    {
        std::lock_guard lock(state_->channels_mutex);
        std::erase_if(state_->stopped, [](const auto& origin) { return origin.expired(); });
        state_->stopped.push_back(transport);
    }
    end_taken(state_->take_channels([](const ChannelEntry&) { return true; }), Level::Debug,
              "control(sip): client stopped \u2014 call ended");
}

asio::awaitable<void> run_call_handler(std::shared_ptr<CallHandler> handler,
                                       std::shared_ptr<CallHandle> call) {
    auto result = co_await handler->on_call(std::move(call));
    if (!result) {
        const auto text = result.error().fmt();
        diagnostics::emit(Level::Warn, diagnostics::target::sip,
                          "control(sip): call handler returned an error", {{"error", text}});
    }
}

}  // namespace korvel::control
