#pragma once
// The layer under a session's WebSocket stream that lets the writer send a batch of messages
// in one write: while it is held, what the stream writes is kept and the write completes at
// once; `release` then writes all of it.
//
// The stream's own writes (a pong, the close) may come at any time, also while the kept
// bytes are being written: they are kept behind them, so bytes reach the socket in the order
// the stream wrote them and no two writes to the socket overlap. Only one `release` runs at
// a time, from the writer.
//
// Reads pass straight through, counted for the keep-alive when it asks for a count.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_immediate_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::control {

template <class NextLayer>
class GatheredWrites {
  public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit GatheredWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // From now until `release`, writes are kept.
    void hold() { held_ = true; }

    // Writes what was kept, and what the stream writes meanwhile, then lets writes through
    // again. A failed write fails every later kept write too.
    boost::asio::awaitable<boost::system::error_code> release() {
        while (!kept_.empty() && !failed_) {
            sending_.swap(kept_);
            kept_.clear();
            auto [error, written] = co_await boost::asio::async_write(
                next_, boost::asio::buffer(sending_),
                boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)written;
            sending_.clear();
            if (error) failed_ = error;
        }
        kept_.clear();
        held_ = false;
        co_return failed_;
    }

    // From now on, each read of the socket adds one to `reads`. Its one writer is this
    // stream's strand; whoever else loads it sees some recent count.
    void count_reads(std::shared_ptr<std::atomic<std::uint64_t>> reads) {
        reads_ = std::move(reads);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        if (reads_)
            reads_->store(reads_->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (!held_) return next_.async_write_some(buffers, std::forward<Token>(token));
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                this->keep(std::move(handler), buffers);
            },
            token, buffers);
    }

  private:
    template <class Handler, class Buffers>
    void keep(Handler handler, const Buffers& buffers) {
        std::size_t size = 0;
        if (!failed_) {
            size = boost::asio::buffer_size(buffers);
            const auto start = kept_.size();
            kept_.resize(start + size);
            boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + start, size), buffers);
        }
        // A writer that names an immediate executor goes on at once: a pass of the scheduler
        // per message would cost the lane a poll of its own. Any other handler is posted.
        auto executor =
            boost::asio::get_associated_immediate_executor(handler, next_.get_executor());
        boost::asio::dispatch(executor, boost::asio::append(std::move(handler), failed_, size));
    }

    NextLayer next_;
    bool held_ = false;
    std::string kept_;
    std::string sending_;
    boost::system::error_code failed_;
    std::shared_ptr<std::atomic<std::uint64_t>> reads_;
};

template <class NextLayer>
void teardown(boost::beast::role_type role, GatheredWrites<NextLayer>& stream,
              boost::system::error_code& error) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatheredWrites<NextLayer>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace korvel::control
