#pragma once
// The lowest layer of a session's streams: a TCP socket that whichever thread holds the
// connection reads (see connection_hold.hpp).
//
// Until `serve_on`, the opening handshakes, it is a `beast::tcp_stream` with its timeouts.
// From then on, with a consumer (`consume_on`), the consumer's thread reads the socket from its
// own readiness watch, and the socket is out of the lane's reactor, so a frame wakes no lane;
// a read that finds nothing waits for the consumer. When the keep-alive's look finds the
// socket readable and the consumer not reading it (`look_at_consumer`), the lane takes the
// reads over, until the consumer's watch fires again. Writes go straight to the socket on the
// thread that holds the connection; one the socket cannot take at once waits on the lane.
// Every completion runs holding the connection, so nothing is read twice or out of order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "korvel/control/frame_consumer.hpp"
#include "korvel/control/wire/connection_hold.hpp"

namespace korvel::control {

class HandoverState;

class HandoverSocket {
  public:
    using executor_type = boost::asio::any_io_executor;
    using lowest_layer_type = HandoverSocket;
    using Completion =
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // From whatever a `beast::tcp_stream` is made of: an executor, a socket, a stream.
    template <class Arg>
        requires std::constructible_from<boost::beast::tcp_stream, Arg&&>
    explicit HandoverSocket(Arg&& arg)
        : HandoverSocket(boost::beast::tcp_stream(std::forward<Arg>(arg)), Made{}) {}
    HandoverSocket(HandoverSocket&&) noexcept;
    HandoverSocket& operator=(HandoverSocket&&) = delete;
    // Closes the socket, holding the connection.
    ~HandoverSocket();

    executor_type get_executor() noexcept;
    lowest_layer_type& lowest_layer() noexcept { return *this; }

    // The handshakes' stream, with its timeouts; until `serve_on` only.
    boost::beast::tcp_stream& tcp() noexcept;
    boost::beast::tcp_stream::socket_type& socket() noexcept { return tcp().socket(); }
    template <class Duration>
    void expires_after(Duration duration) {
        tcp().expires_after(duration);
    }
    void expires_never() { tcp().expires_never(); }
    template <class Endpoint, class Token>
    auto async_connect(const Endpoint& endpoint, Token&& token) {
        return tcp().async_connect(endpoint, std::forward<Token>(token));
    }

    // The session takes the socket over: from now on every operation and completion holds
    // `hold`, and reads are the lane's until a consumer is given.
    void serve_on(std::shared_ptr<ConnectionHold> hold);
    // Holding the connection: reads go to `consumer` (none: back to the lane), which is handed
    // a descriptor of the socket to watch.
    void consume_on(std::shared_ptr<FrameConsumer> consumer);
    // The consumer the reads go to now.
    const std::shared_ptr<FrameConsumer>& consumer() const;
    // On the keep-alive's timer, holding nothing: hands the reads to the lane when the socket
    // is readable and the consumer has not read it since the look before (two looks when
    // `short_tick`). True while the connection wants its next look soon.
    bool look_at_consumer(bool short_tick);

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                read_some(Completion(std::move(handler)), gather(buffers));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                write_some(Completion(std::move(handler)), gather(buffers));
            },
            token, buffers);
    }

    // Closes the socket; what waits on it completes with operation_aborted.
    void close();

    // Beast's teardown on the socket, then the close.
    void async_teardown(boost::beast::role_type role, Completion done);

    // Up to this many buffers of a sequence take part in one read or write.
    static constexpr std::size_t max_buffers = 16;
    struct Buffers {
        boost::asio::mutable_buffer buffers[max_buffers];
        std::size_t count = 0;
        const boost::asio::mutable_buffer* begin() const { return buffers; }
        const boost::asio::mutable_buffer* end() const { return buffers + count; }
    };

  private:
    struct Made {};
    HandoverSocket(boost::beast::tcp_stream tcp, Made);

    template <class Sequence>
    static Buffers gather(const Sequence& sequence) {
        Buffers gathered;
        for (auto it = boost::asio::buffer_sequence_begin(sequence);
             it != boost::asio::buffer_sequence_end(sequence) && gathered.count < max_buffers;
             ++it) {
            const boost::asio::const_buffer buffer(*it);
            if (buffer.size() == 0) continue;
            gathered.buffers[gathered.count++] =
                boost::asio::mutable_buffer(const_cast<void*>(buffer.data()), buffer.size());
        }
        return gathered;
    }

    void read_some(Completion handler, Buffers buffers);
    void write_some(Completion handler, Buffers buffers);

    std::shared_ptr<HandoverState> state_;
};

void beast_close_socket(HandoverSocket& socket);

// Counts a message read, by the kind of thread that read it (see frames_read).
void count_frame_read();

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, HandoverSocket& socket,
                    TeardownHandler&& handler) {
    socket.async_teardown(
        role, HandoverSocket::Completion([handler = std::forward<TeardownHandler>(handler)](
                                             boost::system::error_code error, std::size_t) mutable {
            std::move(handler)(error);
        }));
}

}  // namespace korvel::control
