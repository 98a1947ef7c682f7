#pragma once
// The layer under a plain connection's WebSocket stream that takes from the socket, while
// frames come in a burst, all that has arrived in one read. The stream itself asks for a
// frame header's worth or a small buffer at a time, so a burst of small frames would cost a
// read call every few frames.
//
// A quiet connection keeps no block: its reads go straight into the caller's buffers. A
// read that fills them shows that more is waiting, and the reads after it go through a
// block, which grows while reads fill it and is let go once one comes back mostly empty.
// Bytes reach the caller in the order they arrived, and an error only once those before it
// are taken.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_immediate_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::control {

template <class NextLayer>
class ReadAhead {
  public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    static constexpr std::size_t first_block = 16 * 1024;
    static constexpr std::size_t largest_block = 64 * 1024;

    template <class... Args>
    explicit ReadAhead(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // The bytes read ahead and not yet taken.
    std::size_t buffered() const { return end_ - begin_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        using Signature = void(boost::system::error_code, std::size_t);
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler, const Buffers& buffers) {
                if (buffered() > 0) return complete_at_once(std::move(handler), take(buffers));
                boost::asio::async_compose<decltype(handler), Signature>(
                    ReadOp<Buffers>{*this, buffers}, handler, next_);
            },
            token, buffers);
    }

  private:
    template <class Buffers>
    struct ReadOp {
        ReadAhead& layer;
        Buffers buffers;
        bool started = false;
        bool through_block = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t size = 0) {
            if (!started) {
                started = true;
                if (boost::asio::buffer_size(buffers) == 0 || layer.block_size_ == 0)
                    return layer.next_.async_read_some(buffers, std::move(self));
                through_block = true;
                layer.prepare_block();
                return layer.next_.async_read_some(
                    boost::asio::buffer(layer.block_.get(), layer.block_size_), std::move(self));
            }
            if (!through_block) {
                layer.after_direct_read(error, size, boost::asio::buffer_size(buffers));
                return self.complete(error, size);
            }
            layer.after_block_read(size);
            if (size == 0) return self.complete(error, 0);
            self.complete(boost::system::error_code(), layer.take(buffers));
        }
    };

    template <class Handler>
    void complete_at_once(Handler handler, std::size_t size) {
        auto executor = boost::asio::get_associated_immediate_executor(handler, get_executor());
        boost::asio::dispatch(
            executor, boost::asio::append(std::move(handler), boost::system::error_code(), size));
    }

    // A read into the caller's buffers that filled them: more is likely waiting.
    void after_direct_read(const boost::system::error_code& error, std::size_t size,
                           std::size_t asked) {
        if (!error && size > 0 && size == asked) block_size_ = first_block;
    }

    void prepare_block() {
        if (block_ && block_capacity_ >= block_size_) return;
        block_ = std::make_unique_for_overwrite<char[]>(block_size_);
        block_capacity_ = block_size_;
    }

    void after_block_read(std::size_t size) {
        begin_ = 0;
        end_ = size;
        if (size == block_size_) {
            block_size_ = std::min(block_size_ * 2, largest_block);
        } else if (size < block_size_ / 4) {
            // Mostly empty: the burst is over, and the block goes once it is taken.
            block_size_ = 0;
        }
        if (buffered() == 0) release_if_quiet();
    }

    template <class Buffers>
    std::size_t take(const Buffers& buffers) {
        const auto size = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(block_.get() + begin_, buffered()));
        begin_ += size;
        if (buffered() == 0) release_if_quiet();
        return size;
    }

    void release_if_quiet() {
        if (block_size_ != 0) return;
        block_.reset();
        block_capacity_ = 0;
    }

    NextLayer next_;
    std::unique_ptr<char[]> block_;
    std::size_t block_capacity_ = 0;
    // The size of the next read through the block; none while the connection is quiet.
    std::size_t block_size_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

template <class NextLayer>
void teardown(boost::beast::role_type role, ReadAhead<NextLayer>& stream,
              boost::system::error_code& error) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAhead<NextLayer>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace korvel::control
