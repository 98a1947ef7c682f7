/*
 * Wraps a TCP stream so that, once it is served on a ConnectionHold, its reads can move between an
 * Asio lane and a FrameConsumer thread that watches a duplicate of the descriptor. HandoverSocket
 * forwards to a shared HandoverState; without a hold it passes reads, writes and teardown straight
 * to the Beast stream. With a hold, consume_on hands reading to the consumer: reads run as
 * non-blocking recvmsg calls on the consumer's turn or are parked until its watch fires, and the
 * socket leaves the reactor while the lane has nothing pending. look_at_consumer lets a keep-alive
 * take reading back to the lane when the consumer stalls, and teardown always reads on the lane.
 * serve_on must come before consume_on, which uses the hold.
 */
#include "korvel/control/wire/handover_socket.hpp"

#include <atomic>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_immediate_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace korvel::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Process-wide counts of frames read on a consumer's turn and elsewhere; relaxed, since they are
// only tallies read together by frames_read.
std::atomic<std::uint64_t> consumer_frames{0};
std::atomic<std::uint64_t> lane_frames{0};

// Reads errno, so it must run before anything else can change it.
error_code last_error() {
    return error_code(errno, boost::system::system_category());
}

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The buffers as one message of `vectors`.
msghdr message_of(const HandoverSocket::Buffers& buffers,
                  iovec (&vectors)[HandoverSocket::max_buffers]) {
    // buffers.count must be at most max_buffers, the length of vectors.
    for (std::size_t i = 0; i < buffers.count; ++i)
        vectors[i] = iovec{buffers.buffers[i].data(), buffers.buffers[i].size()};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = buffers.count;
    return message;
}

// One non-blocking system call; nullopt when the socket has nothing for it now.
std::optional<std::pair<error_code, std::size_t>> receive(int fd,
                                                          const HandoverSocket::Buffers& buffers) {
    iovec vectors[HandoverSocket::max_buffers];
    msghdr message = message_of(buffers, vectors);
    for (;;) {
        // MSG_DONTWAIT keeps this one call from blocking whatever the descriptor's mode; a 0
        // return is the peer's end of stream, reported as eof, and EINTR retries.
        const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (got > 0) return std::pair(error_code(), static_cast<std::size_t>(got));
        if (got == 0) return std::pair(error_code(asio::error::eof), std::size_t{0});
        if (errno == EINTR) continue;
        if (would_block()) return std::nullopt;
        return std::pair(last_error(), std::size_t{0});
    }
}

std::optional<std::pair<error_code, std::size_t>> send(int fd,
                                                       const HandoverSocket::Buffers& buffers) {
    iovec vectors[HandoverSocket::max_buffers];
    const msghdr message = message_of(buffers, vectors);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return std::pair(error_code(), static_cast<std::size_t>(sent));
        if (errno == EINTR) continue;
        if (would_block()) return std::nullopt;
        return std::pair(last_error(), std::size_t{0});
    }
}

// A zero-timeout poll: true when data, hangup or an error is pending now; a descriptor of -1 is
// never readable.
bool readable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

FramesRead frames_read() {
    return {consumer_frames.load(std::memory_order_relaxed),
            lane_frames.load(std::memory_order_relaxed)};
}

void count_frame_read() {
    // Counted against the consumer when ConnectionHold::on_consumer_turn() is true for this call.
    auto& count = ConnectionHold::on_consumer_turn() ? consumer_frames : lane_frames;
    count.fetch_add(1, std::memory_order_relaxed);
}

// The socket and who reads it. Everything but the atomics changes only holding the connection.
class HandoverState : public std::enable_shared_from_this<HandoverState> {
  public:
    explicit HandoverState(beast::tcp_stream tcp) : tcp_(std::move(tcp)) {}
    ~HandoverState() { close(); }

    beast::tcp_stream& tcp() { return tcp_; }
    const std::shared_ptr<ConnectionHold>& hold() const { return hold_; }
    asio::any_io_executor executor() { return hold_ ? executor_ : tcp_.get_executor(); }

    void serve_on(std::shared_ptr<ConnectionHold> hold) {
        // The descriptor and protocol are cached so that the socket can be released from Asio and
        // assigned back later.
        fd_ = tcp_.socket().native_handle();
        protocol_ = tcp_.socket().local_endpoint(ignored_).protocol();
        executor_ = HeldExecutor(hold);
        hold_ = std::move(hold);
    }

    // Each new consumer, or none, bumps generation_, so the tickets held by earlier watches stop
    // reading: consumer A gets generation 1, switching to B makes it 2, and A's ticket then calls
    // read_ready(1), which returns false. A null consumer takes reading back to the lane. The
    // consumer watches a close-on-exec duplicate of the descriptor; if duplicating fails, the
    // consumer is dropped and the lane keeps reading.
    void consume_on(std::shared_ptr<FrameConsumer> consumer) {
        if (closed_ || consumer == consumer_) return;
        ++generation_;
        consumer_ = std::move(consumer);
        hold_->set_consumer_thread(consumer_ ? consumer_->thread() : std::thread::id());
        if (!consumer_) return take_over();
        const int watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (watched < 0) {
            consumer_.reset();
            hold_->set_consumer_thread(std::thread::id());
            return take_over();
        }
        // Another descriptor now refers to the socket, so close must shut it down for the
        // consumer's watch to see it end.
        given_out_ = true;
        watched_fd_.store(fd_, std::memory_order_relaxed);
        consumer_->watch(watched, std::make_shared<Ticket>(weak_from_this(), generation_));
        hand_back();
    }

    const std::shared_ptr<FrameConsumer>& consumer() const { return consumer_; }

    // On the consumer's thread.
    bool read_ready(std::uint64_t generation) {
        bool reading = true;
        hold_->consumer_turn([&] {
            // A socket whose reads have failed stays readable for good: the watch ends.
            if (closed_ || read_failed_ || generation != generation_) {
                reading = false;
                return;
            }
            if (reader_ == Reader::Lane) return hand_back();
            if (parked_) complete_parked_read();
        });
        return reading;
    }

    // Called by the keep-alive without the hold. It gives false when the consumer is not reading
    // or nothing is pending, and true when the consumer has read since the last look or when data
    // waits unread. With pending data and no read, a short tick grants one tick of grace through
    // suspect_; on the next look the lane is posted to take over.
    bool look_at_consumer(bool short_tick) {
        if (!on_consumer_.load(std::memory_order_acquire)) {
            suspect_ = false;
            return false;
        }
        const auto reads = consumer_reads_.load(std::memory_order_relaxed);
        if (reads != looked_reads_) {
            looked_reads_ = reads;
            suspect_ = false;
            return true;
        }
        if (!readable(watched_fd_.load(std::memory_order_relaxed))) {
            suspect_ = false;
            return false;
        }
        // A frame may have come just before a short look: the consumer gets one more tick.
        if (short_tick && !suspect_) {
            suspect_ = true;
            return true;
        }
        suspect_ = false;
        // Posted through the hold because this look runs without it, and take_over changes state
        // that is changed only while holding the connection.
        hold_->post([self = shared_from_this()] { self->take_over(); });
        return true;
    }

    void read_some(HandoverSocket::Completion handler, const HandoverSocket::Buffers& buffers) {
        if (closed_) return complete_now(std::move(handler), asio::error::operation_aborted, 0);
        // Nothing to read into is no end of the stream, which the socket's 0 would say.
        if (buffers.count == 0) return complete_now(std::move(handler), error_code(), 0);
        if (reader_ == Reader::Lane) return read_on_lane(std::move(handler), buffers);
        // Only the consumer's own turn reads: a read the lane went on to waits for the
        // consumer's watch, so the frames after it are read on the consumer's thread too.
        if (hold_->in_consumer_turn())
            if (auto got = receive(fd_, buffers)) {
                // Tells look_at_consumer that the consumer is making progress.
                consumer_reads_.fetch_add(1, std::memory_order_relaxed);
                // A failed read makes read_ready end the watch, since the socket would stay
                // readable.
                if (got->first) read_failed_ = true;
                return complete_now(std::move(handler), got->first, got->second);
            }
        // Nothing to read yet, or not on the consumer's turn: the read waits for the watch to call
        // read_ready.
        parked_.emplace(Parked{std::move(handler), buffers});
    }

    // A write first tries one direct non-blocking send. While a lane write is pending, the direct
    // try is skipped so that writes stay in order; a send that would block goes to the lane.
    void write_some(HandoverSocket::Completion handler, const HandoverSocket::Buffers& buffers) {
        if (closed_) return complete_now(std::move(handler), asio::error::operation_aborted, 0);
        if (buffers.count == 0) return complete_now(std::move(handler), error_code(), 0);
        if (!lane_writing_)
            if (auto sent = send(fd_, buffers))
                return complete_now(std::move(handler), sent->first, sent->second);
        write_on_lane(std::move(handler), buffers);
    }

    // Repeat calls do nothing. Closing first makes later reads and writes abort and clears what
    // the keep-alive reads, then releases the descriptor through whichever owner holds it and
    // aborts any parked read.
    void close() {
        if (closed_) return;
        closed_ = true;
        on_consumer_.store(false, std::memory_order_release);
        watched_fd_.store(-1, std::memory_order_relaxed);
        // The consumer's descriptor keeps the socket open: the peer and the consumer's watch
        // see it end now.
        const bool open = in_reactor_ ? tcp_.socket().is_open() : fd_ >= 0;
        if (given_out_ && open) ::shutdown(fd_, SHUT_RDWR);
        // Once in the reactor the socket's own close owns the descriptor, even when Beast's
        // teardown has closed it already and its number has been given to another socket.
        if (in_reactor_) {
            tcp_.socket().close(ignored_);
        } else if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
        consumer_.reset();
        if (hold_) hold_->set_consumer_thread(std::thread::id());
        if (auto parked = std::exchange(parked_, std::nullopt))
            complete_now(std::move(parked->handler), asio::error::operation_aborted, 0);
    }

    // Teardown reads on the lane: the consumer stops, the socket goes back into the reactor for
    // Beast's teardown, and a parked read moves to the lane. When the teardown finishes the state
    // closes, then done runs with 0 bytes.
    void async_teardown(beast::role_type role, HandoverSocket::Completion done) {
        tearing_down_ = true;
        reader_ = Reader::Lane;
        on_consumer_.store(false, std::memory_order_release);
        assign();
        if (auto parked = std::exchange(parked_, std::nullopt))
            read_on_lane(std::move(parked->handler), parked->buffers);
        using beast::websocket::async_teardown;
        async_teardown(
            role, tcp_.socket(),
            asio::bind_executor(executor_, [self = shared_from_this(),
                                            done = std::move(done)](error_code error) mutable {
                self->close();
                std::move(done)(error, 0);
            }));
    }

  private:
    enum class Reader { Lane, Consumer };

    struct Parked {
        HandoverSocket::Completion handler;
        HandoverSocket::Buffers buffers;
    };

    // What the consumer's watch holds: a generation of this connection's consumers.
    class Ticket final : public ConsumerReads {
      public:
        Ticket(std::weak_ptr<HandoverState> state, std::uint64_t generation)
            : state_(std::move(state)), generation_(generation) {}
        // The weak pointer lets the watch outlive the state; once the state is gone, this gives
        // false and the watch ends.
        bool read_ready() override {
            auto state = state_.lock();
            return state && state->read_ready(generation_);
        }

      private:
        std::weak_ptr<HandoverState> state_;
        std::uint64_t generation_;
    };

    bool assigned() const { return in_reactor_; }

    // Into the lane's reactor, for an operation that waits there.
    void assign() {
        if (in_reactor_ || fd_ < 0 || closed_) return;
        error_code failed;
        // Hands the cached descriptor back to the Asio socket under the cached protocol.
        tcp_.socket().assign(protocol_, fd_, failed);
        // Left out, the operation that needed it fails on the closed socket.
        if (!failed) in_reactor_ = true;
    }

    // Out of the lane's reactor, so that what the socket receives wakes no lane. Not once the
    // teardown has begun: its close belongs to the socket.
    void release_if_idle() {
        // Leaves only while the consumer reads and no lane read or write is pending, since a
        // pending operation needs the reactor.
        if (!in_reactor_ || reader_ != Reader::Consumer || lane_reading_ || lane_writing_ ||
            closed_ || tearing_down_)
            return;
        error_code failed;
        // The descriptor that release returns is already kept in fd_.
        static_cast<void>(tcp_.socket().release(failed));
        if (!failed) in_reactor_ = false;
    }

    // A completion of an operation that finished as it started: inline on an immediate
    // executor, otherwise posted.
    void complete_now(HandoverSocket::Completion handler, error_code error, std::size_t size) {
        auto immediate = asio::get_associated_immediate_executor(handler, executor_);
        asio::dispatch(immediate, asio::append(std::move(handler), error, size));
    }

    // A completion of an operation that waited, holding the connection.
    void complete_later(HandoverSocket::Completion handler, error_code error, std::size_t size) {
        auto executor = asio::get_associated_executor(handler, executor_);
        asio::dispatch(executor, asio::append(std::move(handler), error, size));
    }

    void complete_parked_read() {
        // If the socket still has nothing, the read stays parked for the watch's next call.
        auto got = receive(fd_, parked_->buffers);
        if (!got) return;
        consumer_reads_.fetch_add(1, std::memory_order_relaxed);
        if (got->first) read_failed_ = true;
        auto parked = std::move(*parked_);
        // The parked read is cleared before its handler runs, so a read the handler starts can
        // park without being overwritten.
        parked_.reset();
        complete_later(std::move(parked.handler), got->first, got->second);
    }

    void take_over() {
        if (closed_ || reader_ == Reader::Lane) return;
        reader_ = Reader::Lane;
        // A pending hand-back is dropped: the lane keeps reading.
        handing_back_ = false;
        on_consumer_.store(false, std::memory_order_release);
        // A parked read becomes an Asio read on the lane.
        if (auto parked = std::exchange(parked_, std::nullopt))
            read_on_lane(std::move(parked->handler), parked->buffers);
    }

    // The consumer reads from now on; a read waiting on the lane gives way to it.
    void hand_back() {
        // The teardown reads on the lane to the end.
        if (closed_ || tearing_down_ || !consumer_ || reader_ == Reader::Consumer) return;
        // While a lane read is pending it is cancelled; its completion finishes the hand-back and
        // starts the read again, this time on the consumer.
        handing_back_ = true;
        if (lane_reading_) return read_cancel_.emit(asio::cancellation_type::total);
        to_consumer();
    }

    void to_consumer() {
        handing_back_ = false;
        reader_ = Reader::Consumer;
        on_consumer_.store(true, std::memory_order_release);
        release_if_idle();
    }

    void read_on_lane(HandoverSocket::Completion handler, const HandoverSocket::Buffers& buffers) {
        assign();
        lane_reading_ = true;
        // A read that ends while a hand-back is pending switches reading to the consumer. A read
        // aborted by that cancel is started again through read_some rather than reported, while
        // one that completed, with data or an error, is delivered as usual.
        auto on_read = [self = shared_from_this(), handler = std::move(handler), buffers](
                           error_code error, std::size_t size) mutable {
            self->lane_reading_ = false;
            if (self->handing_back_ && !self->closed_) {
                self->to_consumer();
                if (error == asio::error::operation_aborted)
                    return self->read_some(std::move(handler), buffers);
            }
            if (error) self->read_failed_ = true;
            self->complete_later(std::move(handler), error, size);
        };
        tcp_.socket().async_read_some(
            buffers, asio::bind_cancellation_slot(
                         read_cancel_.slot(), asio::bind_executor(executor_, std::move(on_read))));
    }

    void write_on_lane(HandoverSocket::Completion handler, const HandoverSocket::Buffers& buffers) {
        assign();
        lane_writing_ = true;
        tcp_.socket().async_write_some(
            buffers, asio::bind_executor(executor_,
                                         [self = shared_from_this(), handler = std::move(handler)](
                                             error_code error, std::size_t size) mutable {
                                             // With the write done, the socket may leave the
                                             // reactor if nothing else needs it.
                                             self->lane_writing_ = false;
                                             self->release_if_idle();
                                             self->complete_later(std::move(handler), error, size);
                                         }));
    }

    beast::tcp_stream tcp_;
    std::shared_ptr<ConnectionHold> hold_;
    asio::any_io_executor executor_;
    asio::ip::tcp protocol_ = asio::ip::tcp::v4();
    // The native descriptor, kept while the socket is released from Asio; -1 once closed.
    int fd_ = -1;
    Reader reader_ = Reader::Lane;
    // A hand-back waits for the pending lane read's cancellation to complete.
    bool handing_back_ = false;
    bool lane_reading_ = false;
    bool lane_writing_ = false;
    bool closed_ = false;
    bool given_out_ = false;
    bool tearing_down_ = false;
    bool read_failed_ = false;
    // Whether the lane's reactor, through the socket, holds the descriptor.
    bool in_reactor_ = true;
    std::optional<Parked> parked_;
    asio::cancellation_signal read_cancel_;
    std::shared_ptr<FrameConsumer> consumer_;
    // Bumped for each consumer change; only the ticket of the latest generation reads.
    std::uint64_t generation_ = 0;
    // Error sink for calls whose failure is not acted on.
    error_code ignored_;

    // Read by the keep-alive's look without the hold.
    std::atomic<bool> on_consumer_{false};
    std::atomic<int> watched_fd_{-1};
    std::atomic<std::uint64_t> consumer_reads_{0};
    // The look's own.
    std::uint64_t looked_reads_ = 0;
    // Set when one short tick found data pending with no consumer read.
    bool suspect_ = false;
};

HandoverSocket::HandoverSocket(beast::tcp_stream tcp, Made)
    : state_(std::make_shared<HandoverState>(std::move(tcp))) {}

HandoverSocket::HandoverSocket(HandoverSocket&&) noexcept = default;

// With a hold, the close runs through its run_here, since the state changes only holding the
// connection.
HandoverSocket::~HandoverSocket() {
    if (!state_) return;
    if (const auto& hold = state_->hold()) {
        hold->run_here([&] { state_->close(); });
        return;
    }
    state_->close();
}

HandoverSocket::executor_type HandoverSocket::get_executor() noexcept {
    return state_->executor();
}

beast::tcp_stream& HandoverSocket::tcp() noexcept {
    return state_->tcp();
}

void HandoverSocket::serve_on(std::shared_ptr<ConnectionHold> hold) {
    state_->serve_on(std::move(hold));
}

void HandoverSocket::consume_on(std::shared_ptr<FrameConsumer> consumer) {
    state_->consume_on(std::move(consumer));
}

const std::shared_ptr<FrameConsumer>& HandoverSocket::consumer() const {
    return state_->consumer();
}

bool HandoverSocket::look_at_consumer(bool short_tick) {
    return state_->look_at_consumer(short_tick);
}

void HandoverSocket::read_some(Completion handler, Buffers buffers) {
    // Without a hold the state's handover is unused and the operation goes straight to the Beast
    // stream.
    if (!state_->hold())
        return static_cast<void>(state_->tcp().async_read_some(buffers, std::move(handler)));
    state_->read_some(std::move(handler), buffers);
}

void HandoverSocket::write_some(Completion handler, Buffers buffers) {
    if (!state_->hold())
        return static_cast<void>(state_->tcp().async_write_some(buffers, std::move(handler)));
    state_->write_some(std::move(handler), buffers);
}

void HandoverSocket::close() {
    if (const auto& hold = state_->hold()) return hold->run_here([&] { state_->close(); });
    // Without a hold only the stream is closed; the state's own close still runs from its
    // destructor.
    state_->tcp().close();
}

void HandoverSocket::async_teardown(beast::role_type role, Completion done) {
    if (!state_->hold()) {
        using beast::websocket::async_teardown;
        async_teardown(role, state_->tcp(), [done = std::move(done)](error_code error) mutable {
            std::move(done)(error, 0);
        });
        return;
    }
    state_->async_teardown(role, std::move(done));
}

// Beast's teardown finds this overload by argument-dependent lookup to close the socket.
void beast_close_socket(HandoverSocket& socket) {
    socket.close();
}

}  // namespace korvel::control
