// One open control connection: starting its writer, reader and deadline tasks, sending
// commands, closing, and routing each frame read to the command it answers or the event sink.
#include "korvel/control/session.hpp"

#include <chrono>
#include <format>
#include <functional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "korvel/control/support/diagnostics.hpp"
#include "korvel/control/support/runtime.hpp"
#include "korvel/control/wire/connection_hold.hpp"
#include "korvel/control/wire/websocket_stream.hpp"
#include "session/keep_alive.hpp"
#include "session/pending_commands.hpp"
#include "session/session_reader.hpp"
#include "session/session_writer.hpp"
#include "support/doorbell.hpp"
#include "support/notification.hpp"
#include "wire/frame_reader.hpp"

namespace korvel::control {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using diagnostics::Level;

namespace {

// The session keeps its connection alive itself (session/keep_alive.hpp): the WebSocket
// layer's own timer is re-armed on every read, a system call per frame. The opening
// handshake was bounded by whoever opened the connection, not by this layer.
websocket::stream_base::timeout without_own_timeouts() {
    websocket::stream_base::timeout option{};
    option.handshake_timeout = websocket::stream_base::none();
    option.idle_timeout = websocket::stream_base::none();
    option.keep_alive_pings = false;
    return option;
}

// The reader's keep-alive, looking at the count of its socket's reads, and at whether its
// consumer keeps up; one beyond what the clock can hold is no limit.
template <class Reader>
void watch_reads(const std::shared_ptr<Reader>& reader, const asio::any_io_executor& strand,
                 std::shared_ptr<const std::atomic<std::uint64_t>> reads, Duration idle_timeout,
                 const asio::any_io_executor& connection) {
    if (!deadline_after(idle_timeout)) return;
    const auto idle = std::chrono::duration_cast<KeepAliveWatch::Clock::duration>(
        std::chrono::seconds(idle_timeout.seconds) + std::chrono::nanoseconds(idle_timeout.nanos));
    const std::weak_ptr<Reader> weak = reader;
    auto on_strand = [weak, strand](void (Reader::*act)()) {
        return [weak, strand, act] {
            asio::post(strand, [weak, act] {
                if (auto reader = weak.lock()) (reader.get()->*act)();
            });
        };
    };
    auto look_at_reader = [weak](bool short_tick) {
        auto reader = weak.lock();
        return reader && reader->look_at_consumer(short_tick);
    };
    auto watch = std::make_shared<KeepAliveWatch>(
        idle, std::move(reads), on_strand(&Reader::ping), on_strand(&Reader::time_out),
        KeepAliveWatch::Clock::now(), std::move(look_at_reader));
    keep_alive(connection, watch);
    reader->keep(std::move(watch));
}

}  // namespace

std::shared_ptr<RequestCounter> make_request_counter() {
    return std::make_shared<RequestCounter>(1);
}

struct Session::State {
    State(asio::any_io_executor executor, Duration reply_timeout)
        : strand(executor), pending(executor, reply_timeout) {}

    std::shared_ptr<RequestCounter> request_counter;
    std::shared_ptr<OutgoingQueue> outgoing;
    std::shared_ptr<WriterStop> writer_stop;
    std::shared_ptr<ConnectionHold> hold;
    std::function<void()> follow_consumer;
    // Where the session's tasks and its timer run, one at a time: a connection lane, or a
    // strand on any other executor.
    asio::any_io_executor strand;

    PendingCommands pending;

    Notification closed_notify;
    std::atomic<bool> closed{false};
};

template <class Connection>
struct SessionTasks {
    static std::shared_ptr<Session> start(Connection connection,
                                          std::shared_ptr<RequestCounter> request_counter,
                                          Duration reply_timeout, Duration idle_timeout,
                                          std::shared_ptr<SessionEventSink> event_sink,
                                          std::shared_ptr<CallTransport> call_transport) {
        // A lane runs on one thread and is its own strand; any other context gets one. The
        // connection's handlers run holding it, on the lane or on its consumer's thread.
        const asio::any_io_executor executor = connection.get_executor();
        const auto hold = std::make_shared<ConnectionHold>(
            is_connection_lane(executor) ? executor
                                         : asio::any_io_executor(asio::make_strand(executor)));
        const asio::any_io_executor strand = HeldExecutor(hold);
        auto stream = std::make_shared<Connection>(std::move(connection));
        auto& socket = boost::beast::get_lowest_layer(*stream);
        socket.serve_on(hold);
        stream->text(true);
        auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
        stream->next_layer().count_reads(reads);

        auto doorbell = std::make_shared<Doorbell>(strand);
        auto state = std::make_unique<Session::State>(strand, reply_timeout);
        state->request_counter = std::move(request_counter);
        state->outgoing = std::make_shared<OutgoingQueue>(doorbell);
        state->writer_stop = std::make_shared<WriterStop>(doorbell);
        state->hold = hold;
        auto outgoing = state->outgoing;
        auto writer_stop = state->writer_stop;
        auto session = std::make_shared<Session>(Session::ConstructionKey{}, std::move(state));

        asio::co_spawn(
            strand,
            write_loop(stream, std::move(outgoing), std::move(writer_stop), std::move(doorbell)),
            asio::detached);
        if (!call_transport) call_transport = session;
        // Read on a consumer only while the keep-alive's look can take the reads back.
        const bool looked_at = deadline_after(idle_timeout).has_value();
        auto consumer = looked_at ? event_sink->frame_consumer() : nullptr;
        auto reader = std::make_shared<FrameReadLoop<Connection>>(
            stream, session, std::move(event_sink), std::move(call_transport), strand, looked_at,
            consumer);
        watch_reads(reader, strand, std::move(reads), idle_timeout, executor);
        if (consumer) hold->run_here([&] { socket.consume_on(std::move(consumer)); });
        session->state_->follow_consumer = [weak = std::weak_ptr(reader), strand] {
            asio::post(strand, [weak] {
                if (auto reader = weak.lock()) reader->follow_consumer();
            });
        };
        asio::co_spawn(strand, FrameReadLoop<Connection>::run(std::move(reader)), asio::detached);
        asio::co_spawn(strand, deadline_loop(session), asio::detached);
        return session;
    }

    // Holds the session until it has seen the close.
    static asio::awaitable<void> deadline_loop(std::shared_ptr<Session> session) {
        auto& state = *session->state_;
        co_await state.pending.expire_until(state.closed);
    }
};

namespace {

asio::awaitable<void> wait_until_closed([[maybe_unused]] std::shared_ptr<Session> keep_alive,
                                        Session::State& state) {
    if (state.closed.load()) co_return;
    const auto waiter = state.closed_notify.register_waiter(co_await asio::this_coro::executor);
    // Catches a close between the first check and the registration.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (!state.closed.load() && cancellation.cancelled() == asio::cancellation_type::none)
        co_await waiter->wait();
}

}  // namespace

template <class Connection>
std::shared_ptr<Session> Session::start(Connection connection,
                                        std::shared_ptr<RequestCounter> request_counter,
                                        Duration reply_timeout, Duration idle_timeout,
                                        std::shared_ptr<SessionEventSink> event_sink,
                                        std::shared_ptr<CallTransport> call_transport) {
    connection.set_option(without_own_timeouts());
    connection.read_message_max(message_size_limit);
    return SessionTasks<Connection>::start(std::move(connection), std::move(request_counter),
                                           reply_timeout, idle_timeout, std::move(event_sink),
                                           std::move(call_transport));
}

template std::shared_ptr<Session> Session::start(PlainWebSocket, std::shared_ptr<RequestCounter>,
                                                 Duration, Duration,
                                                 std::shared_ptr<SessionEventSink>,
                                                 std::shared_ptr<CallTransport>);
template std::shared_ptr<Session> Session::start(TlsWebSocket, std::shared_ptr<RequestCounter>,
                                                 Duration, Duration,
                                                 std::shared_ptr<SessionEventSink>,
                                                 std::shared_ptr<CallTransport>);

Session::Session(ConstructionKey, std::unique_ptr<State> state) : state_(std::move(state)) {}

// The session was the queue's only sender: the writer sees the queue end.
Session::~Session() {
    state_->outgoing->close_senders();
}

void Session::send_command(Command command, ReplyHandler on_outcome) {
    auto& state = *state_;
    if (state.closed.load()) return on_outcome(ClientError::closed());
    std::string id = std::format("c-{}", state.request_counter->fetch_add(1));
    auto text = CommandFrame(id, std::move(command.module), command.verb, std::move(command.target),
                             std::move(command.args))
                    .serialize();
    if (!text) return on_outcome(ClientError::from_json_error(text.error()));
    bool added = false;
    bool queued = false;
    auto register_and_queue = [&] {
        added = state.pending.add(id, std::move(on_outcome), state.closed);
        if (added) queued = state.outgoing->push(std::move(*text));
    };
    // On the thread that consumes the connection's frames this holds the connection, so the
    // deadline task and the writer, rung with nothing to do, run there and then instead of
    // waking the lane; behind a write already waiting on the lane the frame is only queued.
    if (state.hold->consumer_thread() == std::this_thread::get_id())
        state.hold->consumer_turn(register_and_queue);
    else
        register_and_queue();
    if (!added) return;
    diagnostics::emit(Level::Trace, diagnostics::target::session, "control: sending command",
                      {{"id", id}});
    if (!queued) {
        if (auto sender = state.pending.take(id)) std::move(*sender).fail(ClientError::closed());
    }
}

void Session::close() {
    if (state_->closed.exchange(true)) return;
    state_->pending.release_all();
    // The deadline task holds the session until it sees the close, so a session still
    // owned has its timer and state alive when the cancel runs.
    if (auto keep_alive = weak_from_this().lock()) {
        asio::post(state_->strand, [keep_alive = std::move(keep_alive)] {
            keep_alive->state_->pending.cancel_timer();
        });
    }
    state_->closed_notify.notify_waiters();
}

asio::awaitable<void> Session::closed() {
    return wait_until_closed(shared_from_this(), *state_);
}

bool Session::is_closed() const {
    return state_->closed.load();
}

void Session::signal_writer_stop() {
    state_->writer_stop->signal();
}

void Session::follow_consumer() {
    state_->follow_consumer();
}

void Session::handle_reply(ReplyFrame reply) {
    if (state_->pending.deliver(reply)) return;
    diagnostics::emit(Level::Debug, diagnostics::target::session,
                      "control: reply for unknown/expired id — dropping", {{"id", reply.id}});
}

void Session::handle_frame(std::string_view text, SessionEventSink& sink,
                           const std::shared_ptr<CallTransport>& call_transport) {
    auto frame = read_inbound_frame(text);
    if (auto* reply = std::get_if<ReplyFrame>(&frame)) return handle_reply(std::move(*reply));
    if (auto* event = std::get_if<EventFrame>(&frame))
        return sink.dispatch_event(std::move(*event), call_transport);

    if (auto* malformed = std::get_if<MalformedFrame>(&frame)) {
        diagnostics::emit(Level::Warn, diagnostics::target::session,
                          "control: malformed inbound frame — dropping",
                          {{"error", malformed->error}});
        return;
    }

    if (auto* unreadable = std::get_if<UnreadableFrame>(&frame)) {
        diagnostics::emit(Level::Warn, diagnostics::target::session,
                          unreadable->type == FrameType::Reply ? "control: unparseable reply frame"
                                                               : "control: unparseable event frame",
                          {{"error", unreadable->error}});
        return;
    }

    diagnostics::emit(Level::Debug, diagnostics::target::session,
                      "control: ignoring frame of unknown type",
                      {{"other", std::get<UnknownFrame>(frame).type}});
}

}  // namespace korvel::control
