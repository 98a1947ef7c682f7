/*
 * Holds the client's shared state and routes commands and events through it. The current session
 * sits behind a mutex and is replaced by `store_session`. The route, a registry with its
 * transport, is published through an atomic pointer for lock-free reads on each event. Commands
 * from `Client` and `ClientTransport` pick the current session when they are sent. `shutdown`
 * raises the flag, takes the session out and stops it, then ends the route's calls.
 */
#include "korvel/control/client.hpp"

#include <utility>

#include "client/client_state.hpp"

namespace korvel::control {
namespace {

// The session is chosen when the command starts, so a call's commands follow reconnects.
void send_on_current_session(const ClientInner& inner, Command command, ReplyHandler on_outcome) {
    // The snapshot taken under the mutex keeps the session alive for this send even if a reconnect
    // replaces it right after.
    const auto session = inner.current_session();
    // With no session stored, the reply comes back at once, on this thread, as Closed.
    if (!session) return on_outcome(ClientError::closed());
    session->send_command(std::move(command), std::move(on_outcome));
}

}  // namespace

ClientInner::ClientInner(ClientConfig config)
    : state_(std::make_unique<State>(std::move(config))) {}

ClientInner::~ClientInner() = default;

const ClientConfig& ClientInner::config() const {
    return state_->config;
}

std::shared_ptr<Session> ClientInner::current_session() const {
    std::lock_guard lock(state_->session_mutex);
    return state_->session;
}

// The transport argument is ignored; events go with the transport of the currently published
// route.
void ClientInner::dispatch_event(EventFrame frame, const std::shared_ptr<CallTransport>&) {
    if (const auto* route = state_->route.load(std::memory_order_acquire))
        route->registry->dispatch_event(std::move(frame), route->transport);
}

std::shared_ptr<FrameConsumer> ClientInner::frame_consumer() const {
    const auto* route = state_->route.load(std::memory_order_acquire);
    return route ? route->registry->frame_consumer() : nullptr;
}

void ClientInner::attach_registry(std::shared_ptr<CallRegistry> registry) {
    std::lock_guard lock(state_->routes_mutex);
    const State::Route* route = nullptr;
    if (registry) {
        // Each route stays in `routes` for the client's life, so a pointer an event read without
        // the lock stays valid after the route is replaced.
        state_->routes.push_back(std::make_unique<const State::Route>(
            State::Route{std::move(registry), make_transport()}));
        route = state_->routes.back().get();
    }
    // A null registry publishes no route; events are then dropped and `frame_consumer` returns
    // null.
    state_->route.store(route, std::memory_order_release);
}

std::shared_ptr<CallTransport> ClientInner::make_transport() {
    // The transport holds the client only weakly, so a route kept in the client's own state does
    // not keep the client alive.
    return std::make_shared<ClientTransport>(shared_from_this());
}

bool ClientInner::is_shut_down() const {
    return state_->shutdown_flag.load();
}

Client::Client(ClientConfig config) : inner_(std::make_shared<ClientInner>(std::move(config))) {}

bool store_session(ClientInner& inner, std::shared_ptr<Session> session) {
    auto& state = inner.state();
    {
        std::lock_guard lock(state.session_mutex);
        // The flag is read under the mutex that `shutdown` takes to remove the session. Either
        // this store lands first and `shutdown` takes the session out and stops it, or the store
        // sees the flag and stops the session itself.
        if (!state.shutdown_flag.load()) {
            // After the swap, `session` holds the previously stored session, which is released
            // when this function returns.
            state.session.swap(session);
            return true;
        }
    }
    if (session) stop_session(*session);
    return false;
}

boost::asio::awaitable<Result<std::shared_ptr<Session>>> Client::connect() const {
    return connect_client(inner_);
}

bool Client::store_session(std::shared_ptr<Session> session) const {
    return korvel::control::store_session(*inner_, std::move(session));
}

boost::asio::awaitable<Result<void>> Client::run() const {
    return run_client(inner_);
}

void Client::send_command(Command command, ReplyHandler on_outcome) const {
    send_on_current_session(*inner_, std::move(command), std::move(on_outcome));
}

void Client::shutdown() const {
    auto& state = inner_->state();
    // The flag is set before the session is taken, so every `store_session` that locks after this
    // point refuses its session.
    state.shutdown_flag.store(true);
    state.shutdown_notify.notify_waiters();
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(state.session_mutex);
        session.swap(state.session);
    }
    // Closed outside the lock: waking the session's waiters must not meet the slot's lock.
    if (session) stop_session(*session);
    // Calls end with the route's own transport; with no route attached there are no calls to end.
    if (const auto* route = state.route.load(std::memory_order_acquire))
        route->registry->end_all_calls(route->transport);
}

ClientTransport::ClientTransport(std::weak_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

void ClientTransport::send_command(Command command, ReplyHandler on_outcome) {
    // Once the client is gone, each command through this transport fails with Closed.
    auto inner = inner_.lock();
    if (!inner) return on_outcome(ClientError::closed());
    send_on_current_session(*inner, std::move(command), std::move(on_outcome));
}

std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(Client client) {
    return attach_to_client(std::move(client), CallRegistry::create());
}

std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(
    Client client, std::shared_ptr<CallRegistry> registry) {
    client.inner()->attach_registry(registry);
    return {std::move(client), std::move(registry)};
}

}  // namespace korvel::control
