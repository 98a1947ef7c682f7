#pragma once
// A session's reader: reads frame after frame and hands each to the session, in order, on
// the strand, until the connection ends. It also sends the keep-alive's ping and times the
// connection out when the keep-alive says so.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>

#include "korvel/control/session.hpp"
#include "korvel/control/support/diagnostics.hpp"
#include "korvel/control/support/runtime.hpp"
#include "session/inline_completions.hpp"
#include "session/keep_alive.hpp"
#include "session/message_buffer.hpp"

namespace korvel::control {

// The reader's loop is a coroutine on the strand; the object around it is what the
// keep-alive's ping and time-out reach.
template <class Connection>
class FrameReadLoop : public std::enable_shared_from_this<FrameReadLoop<Connection>> {
  public:
    FrameReadLoop(std::shared_ptr<Connection> stream, std::shared_ptr<Session> session,
                  std::shared_ptr<SessionEventSink> event_sink,
                  std::shared_ptr<CallTransport> call_transport,
                  boost::asio::any_io_executor strand, bool may_read_on_consumer,
                  std::shared_ptr<FrameConsumer> consumer)
        : stream_(std::move(stream)),
          session_(std::move(session)),
          event_sink_(std::move(event_sink)),
          call_transport_(std::move(call_transport)),
          strand_(std::move(strand)),
          may_read_on_consumer_(may_read_on_consumer),
          looked_consumer_(std::move(consumer)) {}

    // Reads until the connection ends; the coroutine holds `reader` for as long. A frame
    // already buffered completes inline, on the stack of the one before.
    static boost::asio::awaitable<void> run(std::shared_ptr<FrameReadLoop> reader) {
        // A fresh stack costs a pass of the lane's scheduler, and a poll with it.
        InlineCompletions<64> at_once(reader->strand_);
        for (;;) {
            reader->buffer_.clear();
            if (at_once.yield_due()) co_await boost::asio::post(boost::asio::use_awaitable);
            auto [error, read] =
                co_await reader->stream_->async_read(reader->buffer_, at_once.token());
            (void)read;
            if (!reader->on_read(error)) co_return;
        }
    }

    // The reader holds its keep-alive: the watch ends with it.
    void keep(std::shared_ptr<KeepAliveWatch> watch) { watch_ = std::move(watch); }

    // On the strand. One ping at a time; an unanswered one fails the read in the end.
    void ping() {
        if (pinging_ || timed_out_) return;
        pinging_ = true;
        auto on_ping = [self = this->shared_from_this()](boost::system::error_code) {
            self->pinging_ = false;
        };
        stream_->async_ping({}, boost::asio::bind_executor(strand_, std::move(on_ping)));
    }

    // On the strand: the sink's consumer reads from now on.
    void follow_consumer() {
        if (!may_read_on_consumer_) return;
        boost::beast::get_lowest_layer(*stream_).consume_on(event_sink_->frame_consumer());
    }

    // On the keep-alive's timer: follows the sink's consumer, and hands the reads to the lane
    // when the consumer falls behind. True while the next look should come soon.
    bool look_at_consumer(bool short_tick) {
        if (!may_read_on_consumer_) return false;
        auto& socket = boost::beast::get_lowest_layer(*stream_);
        auto wanted = event_sink_->frame_consumer();
        if (wanted != looked_consumer_) {
            looked_consumer_ = wanted;
            boost::asio::post(strand_, [self = this->shared_from_this(), wanted] {
                boost::beast::get_lowest_layer(*self->stream_).consume_on(wanted);
            });
        }
        return socket.look_at_consumer(short_tick);
    }

    // On the strand. Closing the socket fails the read under way, which reports the timeout.
    void time_out() {
        timed_out_ = true;
        boost::beast::close_socket(boost::beast::get_lowest_layer(*stream_));
    }

  private:
    // False once the session has ended.
    bool on_read(boost::system::error_code error) {
        using diagnostics::Level;
        if (error && timed_out_) error = boost::beast::error::timeout;
        if (error == boost::beast::websocket::error::closed) {
            diagnostics::emit(Level::Debug, diagnostics::target::session,
                              "control: peer closed the connection");
            session_->close();
            return false;
        }
        if (error) {
            const std::string text = error.message();
            diagnostics::emit(Level::Debug, diagnostics::target::session, "control: read error",
                              {{"error", text}});
            session_->close();
            return false;
        }
        if (!stream_->got_text()) {
            diagnostics::emit(Level::Warn, diagnostics::target::session,
                              "control: ignoring unexpected binary frame");
            return true;
        }
        count_frame_read();
        const auto data = buffer_.cdata();
        try {
            session_->handle_frame(
                std::string_view(static_cast<const char*>(data.data()), data.size()), *event_sink_,
                call_transport_);
        } catch (...) {
            // The reader ends with the session, however it ends.
            session_->close();
            return false;
        }
        return true;
    }

    std::shared_ptr<Connection> stream_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<SessionEventSink> event_sink_;
    std::shared_ptr<CallTransport> call_transport_;
    boost::asio::any_io_executor strand_;
    MessageBuffer buffer_;
    std::shared_ptr<KeepAliveWatch> watch_;
    const bool may_read_on_consumer_;
    // The keep-alive's timer's own: the consumer it last handed the connection.
    std::shared_ptr<FrameConsumer> looked_consumer_;
    bool pinging_ = false;
    bool timed_out_ = false;
};

}  // namespace korvel::control
