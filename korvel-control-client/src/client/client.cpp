#include "korvel/control/client.hpp"

#include <utility>

#include "client/client_state.hpp"

namespace korvel::control {
namespace {

class ClientEventSink final : public SessionEventSink {
  public:
    explicit ClientEventSink(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

    void on_event(EventFrame frame) override {
        inner_->dispatch_inbound(InboundItem{InboundItem::Event{std::move(frame)}});
    }

  private:
    std::shared_ptr<ClientInner> inner_;
};

// The session is chosen when the command starts, so a call's commands follow reconnects.
void send_on_current_session(const ClientInner& inner, Command command, ReplyHandler on_outcome) {
    const auto session = inner.current_session();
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

std::shared_ptr<SessionEventSink> ClientInner::make_event_sink() {
    return std::make_shared<ClientEventSink>(shared_from_this());
}

namespace {

// The flag is read under the lock that the shutdown's notice takes after setting it, so
// nothing reaches the sink after that notice.
template <class Route>
void route_unless_stopped(ClientInner::State& state, Route route) {
    std::lock_guard lock(state.inbound_sink_mutex);
    if (state.inbound_sink && !state.shutdown_flag.load()) route(*state.inbound_sink);
}

}  // namespace

void ClientInner::dispatch_inbound(InboundItem item) {
    route_unless_stopped(*state_, [&](InboundSink& sink) { sink.on_item(std::move(item)); });
}

void ClientInner::dispatch_reconnecting() {
    route_unless_stopped(*state_, [](InboundSink& sink) { sink.reconnecting(); });
}

void ClientInner::dispatch_resynced() {
    route_unless_stopped(*state_, [](InboundSink& sink) { sink.resynced(); });
}

void ClientInner::set_inbound_sink(std::shared_ptr<InboundSink> sink) {
    {
        std::lock_guard lock(state_->inbound_sink_mutex);
        state_->inbound_sink.swap(sink);
    }
    // The previous sink goes here, outside the lock, in case its release routes anything.
}

std::shared_ptr<CallTransport> ClientInner::make_transport() {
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
        if (!state.shutdown_flag.load()) {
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
    state.shutdown_flag.store(true);
    state.shutdown_notify.notify_waiters();
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(state.session_mutex);
        session.swap(state.session);
    }
    // Closed outside the lock: waking the session's waiters must not meet the slot's lock.
    if (session) stop_session(*session);
    std::lock_guard lock(state.inbound_sink_mutex);
    if (state.inbound_sink) state.inbound_sink->stopped();
}

ClientTransport::ClientTransport(std::weak_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

void ClientTransport::send_command(Command command, ReplyHandler on_outcome) {
    auto inner = inner_.lock();
    if (!inner) return on_outcome(ClientError::closed());
    send_on_current_session(*inner, std::move(command), std::move(on_outcome));
}

}  // namespace korvel::control
