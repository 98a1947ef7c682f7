#pragma once
// Client mode: dials the control endpoint, keeps the current session, survives lost
// connections, and hands what its sessions receive to its call registry.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/command.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/session_event_sink.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

class CallRegistry;
class Session;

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

// The state that every copy of a `Client`, its sessions and its transports share. It is the
// event sink of its sessions: their events go to the attached registry, and the calls they
// start send through whichever session is current.
class ClientInner final : public SessionEventSink,
                          public std::enable_shared_from_this<ClientInner> {
  public:
    explicit ClientInner(ClientConfig config);
    ~ClientInner() override;
    ClientInner(const ClientInner&) = delete;
    ClientInner& operator=(const ClientInner&) = delete;

    const ClientConfig& config() const;

    // The session in the slot, if any; open or not.
    std::shared_ptr<Session> current_session() const;
    // Hands the event to the attached registry, the client's transport in place of the
    // session's; without a registry it is dropped. The registry starts no call through a
    // stopped client.
    void dispatch_event(EventFrame frame, const std::shared_ptr<CallTransport>& transport) override;
    // The attached registry's.
    std::shared_ptr<FrameConsumer> frame_consumer() const override;
    // Replaces the registry that the client's events, and the run loop's re-attachments, go
    // to; null detaches it. A reader may still be handing an event to the one replaced.
    void attach_registry(std::shared_ptr<CallRegistry> registry);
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

    // Stops the client for good and ends the calls of its registry; safe from any thread.
    void shutdown() const;

    const std::shared_ptr<ClientInner>& inner() const { return inner_; }

  private:
    std::shared_ptr<ClientInner> inner_;
};

// The calls' transport in client mode. It does not keep the client alive: the client holds
// the transport, and a strong reference would make a cycle. Once the client is gone, a
// call's commands fail as on a stopped client.
class ClientTransport final : public CallTransport {
  public:
    explicit ClientTransport(std::weak_ptr<ClientInner> inner);

    void send_command(Command command, ReplyHandler on_outcome) override;

  private:
    std::weak_ptr<ClientInner> inner_;
};

// Makes a registry for `client` and attaches it, replacing any earlier one.
std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(Client client);
// The same with a registry made beforehand, so that its handler can be in place before the
// client connects.
std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(
    Client client, std::shared_ptr<CallRegistry> registry);

}  // namespace korvel::control
