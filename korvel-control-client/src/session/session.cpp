#include "korvel/control/session.hpp"

#include <chrono>
#include <format>
#include <mutex>
#include <random>
#include <ratio>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_immediate_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "korvel/control/support/diagnostics.hpp"
#include "korvel/control/support/runtime.hpp"
#include "session/session_outgoing.hpp"
#include "session/session_reply_slot.hpp"
#include "support/doorbell.hpp"
#include "wire/frame_reader.hpp"

namespace korvel::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using diagnostics::Level;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The same for a coroutine that runs on `Executor` itself rather than a type-erased one.
template <class Executor>
constexpr auto use_tuple_on = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// A write the socket takes whole finishes at once; by default the writer then resumes
// through a post to the runtime and another to the strand, a thread hand-off each. With
// this token it resumes inline on its strand instead. Each inline resumption runs on the
// stack of the operation before, so the writer yields through the strand every `turns`
// writes, which starts it on a fresh stack.
template <class Executor>
class InlineCompletions {
  public:
    explicit InlineCompletions(Executor strand)
        : token_(asio::bind_immediate_executor(std::move(strand), use_tuple_on<Executor>)) {}

    const auto& token() const { return token_; }

    // True once every `turns` calls: the loop then yields before its next operation.
    bool yield_due() {
        if (++since_yield_ < turns) return false;
        since_yield_ = 0;
        return true;
    }

  private:
    static constexpr int turns = 16;

    decltype(asio::bind_immediate_executor(std::declval<Executor>(),
                                           use_tuple_on<Executor>)) token_;
    int since_yield_ = 0;
};

// The WebSocket layer's own keep-alive. Each read starts its timer afresh: half the idle
// timeout without a frame sends a ping, and the other half with nothing read at all, not
// even the pong, closes the socket, which fails the reader as any lost connection does.
// The opening handshake was bounded by whoever opened the connection, not by this layer.
websocket::stream_base::timeout keep_alive(Duration idle_timeout) {
    websocket::stream_base::timeout option{};
    option.handshake_timeout = websocket::stream_base::none();
    option.idle_timeout = websocket::stream_base::none();
    option.keep_alive_pings = true;
    // One beyond what the clock can hold is no limit.
    if (deadline_after(idle_timeout)) {
        option.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(idle_timeout.seconds) +
            std::chrono::nanoseconds(idle_timeout.nanos));
    }
    return option;
}

// Where the writer starts checking when a stop and a message are both ready.
bool coin_flip() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::bernoulli_distribution{}(engine);
}

}  // namespace

std::shared_ptr<RequestCounter> make_request_counter() {
    return std::make_shared<RequestCounter>(1);
}

using Deadline = std::chrono::steady_clock::time_point;

struct PendingCommand;
using PendingEntry = std::pair<const std::string, PendingCommand>;

struct PendingCommand {
    ReplySender sender;
    // Nothing when the reply timeout reaches beyond what the clock can hold.
    std::optional<Deadline> deadline;
    // Neighbours in the deadline line; linked only with a deadline.
    PendingEntry* earlier = nullptr;
    PendingEntry* later = nullptr;
};

// The pending commands that have a deadline, earliest first, linked through the table's own
// entries (which never move): adding and removing one allocates nothing and compares
// nothing. A session has one reply timeout and takes each deadline under the table's lock,
// so the order commands are added in is the order of their deadlines.
class DeadlineLine {
  public:
    void append(PendingEntry& entry) {
        entry.second.earlier = last_;
        entry.second.later = nullptr;
        (last_ ? last_->second.later : first_) = &entry;
        last_ = &entry;
    }

    void remove(PendingEntry& entry) {
        auto& command = entry.second;
        (command.earlier ? command.earlier->second.later : first_) = command.later;
        (command.later ? command.later->second.earlier : last_) = command.earlier;
        command.earlier = command.later = nullptr;
    }

    PendingEntry* first() const { return first_; }
    void clear() { first_ = last_ = nullptr; }

  private:
    PendingEntry* first_ = nullptr;
    PendingEntry* last_ = nullptr;
};

struct Session::State {
    explicit State(asio::any_io_executor executor)
        : strand(executor), deadline_timer(executor), deadline_doorbell(executor) {}

    Duration reply_timeout;
    std::shared_ptr<RequestCounter> request_counter;
    std::shared_ptr<OutgoingQueue> outgoing;
    std::shared_ptr<WriterStop> writer_stop;
    // Where the session's tasks and its timer run, one at a time: a connection lane, or a
    // strand on any other executor.
    asio::any_io_executor strand;

    std::mutex pending_mutex;
    std::unordered_map<std::string, PendingCommand> pending;
    using Entry = decltype(pending)::node_type;
    // Entries whose reply was delivered, freed by the next command's sender. Freed on the
    // reader's thread, memory another thread allocated takes that thread's allocator lock,
    // and the two threads would wait on each other under load.
    std::vector<Entry> spent_entries;
    // The entry of the last reply delivered, moved to `spent_entries` under the next reply's
    // lock; used on the strand only.
    Entry last_delivered;
    // One timer, used on the strand only, fails the commands as their deadlines pass.
    DeadlineLine handler_deadlines;
    asio::steady_timer deadline_timer;
    // Rung when the first deadline arrives and at close.
    Doorbell deadline_doorbell;

    std::mutex closed_waiters_mutex;
    std::vector<std::shared_ptr<Doorbell>> closed_waiters;
    std::atomic<bool> closed{false};

    // Takes the entry out of the table, with its deadline; empty when it is gone already.
    std::optional<ReplySender> take_pending(const std::string& id) {
        // Freed after the lock.
        decltype(pending)::node_type entry;
        {
            std::lock_guard lock(pending_mutex);
            auto found = pending.find(id);
            if (found == pending.end()) return std::nullopt;
            if (found->second.deadline) handler_deadlines.remove(*found);
            entry = pending.extract(found);
        }
        return std::move(entry.mapped().sender);
    }

    // As `take_pending`, for the reader, which then delivers in place and hands the entry
    // back through `give_back`.
    Entry take_for_reply(const std::string& id) {
        std::lock_guard lock(pending_mutex);
        if (!last_delivered.empty()) spent_entries.push_back(std::move(last_delivered));
        auto found = pending.find(id);
        if (found == pending.end()) return {};
        if (found->second.deadline) handler_deadlines.remove(*found);
        return pending.extract(found);
    }

    void give_back(Entry entry) { last_delivered = std::move(entry); }

    // Fails, outside the lock, the commands whose deadline has passed.
    void expire_handler_commands() {
        std::vector<ReplySender> expired;
        {
            std::lock_guard lock(pending_mutex);
            const auto now = std::chrono::steady_clock::now();
            for (auto* first = handler_deadlines.first();
                 first != nullptr && *first->second.deadline <= now;
                 first = handler_deadlines.first()) {
                handler_deadlines.remove(*first);
                expired.push_back(std::move(pending.extract(first->first).mapped().sender));
            }
        }
        for (auto& sender : expired) std::move(sender).fail(ClientError::timeout(reply_timeout));
    }

    std::optional<Deadline> earliest_handler_deadline() {
        std::lock_guard lock(pending_mutex);
        const auto* first = handler_deadlines.first();
        if (first == nullptr) return std::nullopt;
        return first->second.deadline;
    }
};

template <class Connection>
struct SessionTasks {
    static std::shared_ptr<Session> start(Connection connection,
                                          std::shared_ptr<RequestCounter> request_counter,
                                          Duration reply_timeout,
                                          std::shared_ptr<SessionEventSink> event_sink) {
        const LaneExecutor executor = connection.get_executor();
        if (is_connection_lane(executor))
            return start_on(std::move(connection), executor, std::move(request_counter),
                            reply_timeout, std::move(event_sink));
        return start_on(std::move(connection), asio::make_strand(executor),
                        std::move(request_counter), reply_timeout, std::move(event_sink));
    }

    // `Strand` is the lane's executor itself, or a strand where the context has more threads.
    template <class Strand>
    static std::shared_ptr<Session> start_on(Connection connection, const Strand& strand,
                                             std::shared_ptr<RequestCounter> request_counter,
                                             Duration reply_timeout,
                                             std::shared_ptr<SessionEventSink> event_sink) {
        auto stream = std::make_shared<Connection>(std::move(connection));
        stream->text(true);

        auto doorbell = std::make_shared<Doorbell>(strand);
        auto state = std::make_unique<Session::State>(strand);
        state->reply_timeout = reply_timeout;
        state->request_counter = std::move(request_counter);
        state->outgoing = std::make_shared<OutgoingQueue>(doorbell);
        state->writer_stop = std::make_shared<WriterStop>(doorbell);
        auto outgoing = state->outgoing;
        auto writer_stop = state->writer_stop;
        auto session = std::make_shared<Session>(Session::ConstructionKey{}, std::move(state));

        asio::co_spawn(strand,
                       write_loop<Strand>(stream, std::move(outgoing), std::move(writer_stop),
                                          std::move(doorbell)),
                       asio::detached);
        auto reader = std::make_shared<FrameReadLoop<Strand>>(std::move(stream), session,
                                                              std::move(event_sink), strand);
        asio::post(strand, [reader = std::move(reader)] { reader->read_next(); });
        asio::co_spawn(strand, deadline_loop(session), asio::detached);
        return session;
    }

    // Fails the commands whose reply has not come in time.
    static asio::awaitable<void> deadline_loop(std::shared_ptr<Session> session) {
        auto& state = *session->state_;
        while (!state.closed.load()) {
            const auto next = state.earliest_handler_deadline();
            if (!next) {
                co_await state.deadline_doorbell.wait();
                continue;
            }
            state.deadline_timer.expires_at(*next);
            auto [error] = co_await state.deadline_timer.async_wait(use_tuple);
            (void)error;
            state.expire_handler_commands();
        }
    }

    // On the strand's own executor type, as the stream's operations are: a write then
    // completes without going through the scheduler once more.
    template <class Strand>
    static asio::awaitable<void, Strand> write_loop(std::shared_ptr<Connection> stream,
                                                    std::shared_ptr<OutgoingQueue> outgoing,
                                                    std::shared_ptr<WriterStop> stop,
                                                    std::shared_ptr<Doorbell> doorbell) {
        InlineCompletions<Strand> at_once(co_await asio::this_coro::executor);
        // Swapped with the queue's own storage; what was sent goes back to the queue.
        std::vector<std::string> batch;
        bool failed = false;
        while (!failed && !stop->signalled()) {
            const bool stop_first = coin_flip();
            if (stop_first && stop->signalled()) break;
            const bool ended = outgoing->take_all(batch);
            if (!batch.empty()) {
                // The batch leaves in one write: a message costs no system call of its own.
                stream->next_layer().hold();
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    // A stop lets through only the message already being sent.
                    if (i > 0 && stop->signalled()) break;
                    if (at_once.yield_due()) co_await asio::post(asio::use_awaitable_t<Strand>{});
                    auto [error, written] =
                        co_await stream->async_write(asio::buffer(batch[i]), at_once.token());
                    if (error) {
                        failed = true;
                        break;
                    }
                }
                if (auto error = co_await stream->next_layer().template release<Strand>())
                    failed = true;
                continue;
            }
            if (ended) break;
            if (!stop_first && stop->signalled()) break;
            auto [woken] = co_await doorbell->async_wait(use_tuple_on<Strand>);
            (void)woken;
        }
        outgoing->finish_writer();
        // No status code and no reason: a Close frame with an empty payload.
        auto [error] =
            co_await stream->async_close(websocket::close_code::none, use_tuple_on<Strand>);
        (void)error;
    }

    // Reads frame after frame and hands each to the session, in order, on the strand. A chain
    // of completion handlers rather than a coroutine: with the strand's own executor type, a
    // frame's read carries no type-erased executor and no coroutine frame, which were about
    // half of a frame's cost on the reading thread.
    template <class Strand>
    class FrameReadLoop : public std::enable_shared_from_this<FrameReadLoop<Strand>> {
      public:
        FrameReadLoop(std::shared_ptr<Connection> stream, std::shared_ptr<Session> session,
                      std::shared_ptr<SessionEventSink> event_sink, Strand strand)
            : stream_(std::move(stream)),
              session_(std::move(session)),
              event_sink_(std::move(event_sink)),
              strand_(std::move(strand)) {}

        void read_next() {
            buffer_.clear();
            // A frame already buffered completes inline, on the stack of the one before, so
            // every `turns` frames the loop goes on from a fresh stack.
            if (++since_fresh_stack_ >= turns) {
                since_fresh_stack_ = 0;
                asio::post(strand_, [self = this->shared_from_this()] { self->start_read(); });
                return;
            }
            start_read();
        }

      private:
        // Each fresh stack costs a pass of the lane's scheduler, and a poll with it.
        static constexpr int turns = 64;

        void start_read() {
            auto on_read = [self = this->shared_from_this()](boost::system::error_code error,
                                                             std::size_t) { self->on_read(error); };
            auto at_once = asio::bind_immediate_executor(strand_, std::move(on_read));
            if constexpr (std::is_same_v<Strand, LaneExecutor>)
                stream_->async_read(buffer_, std::move(at_once));
            else
                stream_->async_read(buffer_, asio::bind_executor(strand_, std::move(at_once)));
        }

        void on_read(const boost::system::error_code& error) {
            if (error == websocket::error::closed) {
                diagnostics::emit(Level::Debug, diagnostics::target::session,
                                  "control: peer closed the connection");
                return session_->close();
            }
            if (error) {
                const std::string text = error.message();
                diagnostics::emit(Level::Debug, diagnostics::target::session, "control: read error",
                                  {{"error", text}});
                return session_->close();
            }
            if (!stream_->got_text()) {
                diagnostics::emit(Level::Warn, diagnostics::target::session,
                                  "control: ignoring unexpected binary frame");
                return read_next();
            }
            const auto data = buffer_.cdata();
            try {
                session_->handle_frame(
                    std::string_view(static_cast<const char*>(data.data()), data.size()),
                    *event_sink_);
            } catch (...) {
                // The reader ends with the session, however it ends.
                return session_->close();
            }
            read_next();
        }

        std::shared_ptr<Connection> stream_;
        std::shared_ptr<Session> session_;
        std::shared_ptr<SessionEventSink> event_sink_;
        Strand strand_;
        beast::flat_buffer buffer_;
        int since_fresh_stack_ = 0;
    };
};

namespace {

asio::awaitable<void> wait_until_closed([[maybe_unused]] std::shared_ptr<Session> keep_alive,
                                        Session::State& state) {
    if (state.closed.load()) co_return;
    auto waiter = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state.closed_waiters_mutex);
        state.closed_waiters.push_back(waiter);
    }
    // Catches a close between the first check and the registration.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (!state.closed.load() && cancellation.cancelled() == asio::cancellation_type::none)
        co_await waiter->wait();
    std::lock_guard lock(state.closed_waiters_mutex);
    std::erase(state.closed_waiters, waiter);
}

}  // namespace

std::shared_ptr<Session> Session::start(PlainWebSocket connection,
                                        std::shared_ptr<RequestCounter> request_counter,
                                        Duration reply_timeout, Duration idle_timeout,
                                        std::shared_ptr<SessionEventSink> event_sink) {
    connection.set_option(keep_alive(idle_timeout));
    return SessionTasks<PlainWebSocket>::start(std::move(connection), std::move(request_counter),
                                               reply_timeout, std::move(event_sink));
}

std::shared_ptr<Session> Session::start(TlsWebSocket connection,
                                        std::shared_ptr<RequestCounter> request_counter,
                                        Duration reply_timeout, Duration idle_timeout,
                                        std::shared_ptr<SessionEventSink> event_sink) {
    connection.set_option(keep_alive(idle_timeout));
    return SessionTasks<TlsWebSocket>::start(std::move(connection), std::move(request_counter),
                                             reply_timeout, std::move(event_sink));
}

Session::Session(ConstructionKey, std::unique_ptr<State> state) : state_(std::move(state)) {}

// The session was the queue's only sender: the writer sees the queue end.
Session::~Session() {
    state_->outgoing->close_senders();
}

asio::awaitable<Result<Json>> Session::send_command(std::optional<std::string> module,
                                                    std::string verb, Json target, Json args) {
    // The adapter holds its own reference, taken now, so the session outlives the wait.
    return await_outcome([session = shared_from_this(), module = std::move(module),
                          verb = std::move(verb), target = std::move(target),
                          args = std::move(args)](ReplyHandler on_outcome) mutable {
        session->start_command(std::move(module), std::move(verb), std::move(target),
                               std::move(args), std::move(on_outcome));
    });
}

void Session::start_command(std::optional<std::string> module, std::string verb, Json target,
                            Json args, ReplyHandler on_outcome) {
    auto& state = *state_;
    if (state.closed.load()) return on_outcome(ClientError::closed());
    std::string id = std::format("c-{}", state.request_counter->fetch_add(1));
    auto text =
        CommandFrame(id, std::move(module), verb, std::move(target), std::move(args)).serialize();
    if (!text) return on_outcome(ClientError::from_json_error(text.error()));

    bool first_deadline = false;
    // Freed after the lock, on this thread, which allocated them.
    std::vector<State::Entry> spent;
    {
        std::unique_lock lock(state.pending_mutex);
        spent.swap(state.spent_entries);
        // A close since the first check has emptied the table already: an entry added now
        // would never be failed, and the command would wait out its reply timeout.
        if (state.closed.load()) {
            lock.unlock();
            return on_outcome(ClientError::closed());
        }
        // Taken under the lock, so the deadline line stays in deadline order.
        const auto deadline = deadline_after(state.reply_timeout);
        auto entry =
            state.pending.emplace(id, PendingCommand{ReplySender(std::move(on_outcome)), deadline})
                .first;
        if (deadline) {
            first_deadline = state.handler_deadlines.first() == nullptr;
            state.handler_deadlines.append(*entry);
        }
    }
    if (first_deadline) state.deadline_doorbell.ring();
    diagnostics::emit(Level::Trace, diagnostics::target::session, "control: sending command",
                      {{"id", id}});
    if (!state.outgoing->push(std::move(*text))) {
        if (auto sender = state.take_pending(id)) std::move(*sender).fail(ClientError::closed());
    }
}

asio::awaitable<Result<Json>> Session::command(std::optional<std::string> module, std::string verb,
                                               Json target, Json args) {
    return send_command(std::move(module), std::move(verb), std::move(target), std::move(args));
}

void Session::close() {
    if (state_->closed.exchange(true)) return;
    std::unordered_map<std::string, PendingCommand> released;
    {
        std::lock_guard lock(state_->pending_mutex);
        released.swap(state_->pending);
        state_->handler_deadlines.clear();
    }
    // Dropping the senders fails every waiting command with Closed.
    released.clear();
    state_->deadline_doorbell.ring();
    // The deadline task holds the session until it sees the close, so a session still
    // owned has its timer and state alive when the cancel runs.
    if (auto keep_alive = weak_from_this().lock()) {
        asio::post(state_->strand, [keep_alive = std::move(keep_alive)] {
            keep_alive->state_->deadline_timer.cancel();
        });
    }
    std::lock_guard lock(state_->closed_waiters_mutex);
    for (const auto& waiter : state_->closed_waiters) waiter->ring();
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

Duration Session::reply_timeout() const {
    return state_->reply_timeout;
}

void Session::handle_reply(ReplyFrame reply) {
    auto entry = state_->take_for_reply(reply.id);
    if (entry.empty()) {
        diagnostics::emit(Level::Debug, diagnostics::target::session,
                          "control: reply for unknown/expired id — dropping", {{"id", reply.id}});
        return;
    }
    entry.mapped().sender.deliver(std::move(reply));
    state_->give_back(std::move(entry));
}

void Session::handle_frame(std::string_view text, SessionEventSink& sink) {
    auto frame = read_inbound_frame(text);
    if (auto* reply = std::get_if<ReplyFrame>(&frame)) return handle_reply(std::move(*reply));
    if (auto* event = std::get_if<EventFrame>(&frame)) return sink.on_event(std::move(*event));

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
