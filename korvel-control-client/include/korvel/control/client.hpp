#pragma once
// Client mode: dials the control endpoint, keeps the current session, survives lost
// connections, and hands what its sessions receive to one inbound sink.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/command.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "korvel/control/wire/replies.hpp"

namespace korvel::control {

class Session;
class SessionEventSink;

struct ClientConfig {
    // "ws://host:port/path" or "wss://...".
    std::string url{};
    std::string app{};
    std::string token{};
    Duration reply_timeout{};
    // The fixed wait after a failed reconnect.
    Duration reconnect_backoff{};
    std::uint32_t protocol = 0;
    // A connection on which nothing at all is read for this long is lost, and the client
    // reconnects; it pings the server after half of it without a frame, so a server that
    // answers is never lost for being quiet.
    Duration idle_timeout{15, 0};
};

// What reaches a client's inbound sink: an event read on one of its sessions, or a channel
// that the server still held when the run loop reconnected.
struct InboundItem {
    struct Event {
        EventFrame frame;
    };
    struct Reattached {
        ChannelSnapshot snapshot;
    };

    std::variant<Event, Reattached> content;
};

// Every operation runs under the client's inbound-sink lock, so what the sessions and the
// run loop hand on reaches the sink one thing at a time, in order. None may route through,
// or install a sink on, the same client: the lock is not re-entrant.
class InboundSink {
  public:
    virtual ~InboundSink() = default;
    virtual void on_item(InboundItem item) = 0;
    // The client is about to reconnect: the calls it knows of stand only until a resync
    // that does not list them.
    virtual void reconnecting() = 0;
    // A resync has handed on, as Reattached items, every channel the server still holds.
    virtual void resynced() = 0;
    // The client has stopped for good; nothing follows.
    virtual void stopped() = 0;
};

// The state that every copy of a `Client`, its sessions' event sinks and its transports share.
class ClientInner : public std::enable_shared_from_this<ClientInner> {
  public:
    explicit ClientInner(ClientConfig config);
    ~ClientInner();
    ClientInner(const ClientInner&) = delete;
    ClientInner& operator=(const ClientInner&) = delete;

    const ClientConfig& config() const;

    // The session in the slot, if any; open or not.
    std::shared_ptr<Session> current_session() const;
    // The event sink handed to every session this client starts.
    std::shared_ptr<SessionEventSink> make_event_sink();
    // Hands the item to the installed sink; without one it is dropped, and so is everything
    // after a shutdown, which has told the sink that the client stopped.
    void dispatch_inbound(InboundItem item);
    // Tells the installed sink, in order with the items, that the client is about to
    // reconnect, or that a resync has handed on all it listed.
    void dispatch_reconnecting();
    void dispatch_resynced();
    // Replaces the sink; waits for an item being routed to the previous one.
    void set_inbound_sink(std::shared_ptr<InboundSink> sink);
    // A transport that sends each command on whatever session is current when it starts.
    std::shared_ptr<CallTransport> make_transport();

    bool is_shut_down() const;

    // Defined where the client's own sources can see it.
    struct State;
    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

// A handle on one client; copies share one `ClientInner`.
class Client {
  public:
    // Connects nothing.
    explicit Client(ClientConfig config);

    // Opens a control connection: the WebSocket opening handshake with the token and the
    // subprotocol, then `hello`. Once the hello reply is accepted the session goes into the
    // slot, as `store_session` puts it there, before the session routes any later frame:
    // a call pushed right behind the reply can send at once. The session is also returned.
    // Must run on the runtime, because the session's tasks are spawned there.
    boost::asio::awaitable<Result<std::shared_ptr<Session>>> connect() const;

    // Puts a session from `connect` into the slot (again) and returns true. After
    // `shutdown` the session is closed instead and false returned, so a stopped client
    // stays stopped.
    bool store_session(std::shared_ptr<Session> session) const;

    // Sends on the current session from the calling thread; `on_outcome` takes the outcome
    // (see CallTransport), Closed when there is no session.
    void send_command(Command command, ReplyHandler on_outcome) const;

    // The supervised loop: watches the current session, reconnects when it closes, and
    // re-attaches the server's channels after each reconnect. Ends with success on
    // shutdown and with Unauthorized when the server refuses the WebSocket upgrade.
    boost::asio::awaitable<Result<void>> run() const;

    // Stops the client for good and tells its inbound sink so; safe from any thread, never
    // waits longer than an item being routed takes.
    void shutdown() const;

    const std::shared_ptr<ClientInner>& inner() const { return inner_; }

  private:
    std::shared_ptr<ClientInner> inner_;
};

// The calls' transport in client mode. It does not keep the client alive: the client's
// inbound sink holds the transport, and a strong reference would make a cycle. Once the
// client is gone, a call's commands fail as on a stopped client.
class ClientTransport final : public CallTransport {
  public:
    explicit ClientTransport(std::weak_ptr<ClientInner> inner);

    void send_command(Command command, ReplyHandler on_outcome) override;

  private:
    std::weak_ptr<ClientInner> inner_;
};

}  // namespace korvel::control
