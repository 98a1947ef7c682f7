#pragma once
// A session's writer: the unbounded queue of outgoing text messages (many producers, the
// writer as the one consumer), the stop signal, both of which ring the writer's doorbell,
// and the loop that sends what is queued and then the Close.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "session/inline_completions.hpp"
#include "support/doorbell.hpp"

namespace korvel::control {

class OutgoingQueue {
  public:
    explicit OutgoingQueue(std::shared_ptr<Doorbell> doorbell) : doorbell_(std::move(doorbell)) {}

    // Never waits. False once the writer has finished: the message is not queued. Only the
    // first message into an empty queue rings: the writer takes everything queued at once.
    bool push(std::string message) {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            if (writer_finished_) return false;
            first = messages_.empty();
            messages_.push_back(std::move(message));
        }
        if (first) doorbell_->ring();
        return true;
    }

    // The last sender is gone: once drained, the queue has ended.
    void close_senders() {
        {
            std::lock_guard lock(mutex_);
            senders_closed_ = true;
        }
        doorbell_->ring();
    }

    // Moves every queued message, in order, into `batch` (emptied first); with none
    // queued, tells whether the queue has ended.
    bool take_all(std::vector<std::string>& batch) {
        batch.clear();
        std::lock_guard lock(mutex_);
        if (messages_.empty()) return senders_closed_;
        batch.swap(messages_);
        return false;
    }

    // The writer takes nothing more; what is still queued is dropped unsent.
    void finish_writer() {
        std::vector<std::string> dropped;
        std::lock_guard lock(mutex_);
        writer_finished_ = true;
        dropped.swap(messages_);
    }

  private:
    std::shared_ptr<Doorbell> doorbell_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    bool senders_closed_ = false;
    bool writer_finished_ = false;
};

// Stays signalled once signalled.
class WriterStop {
  public:
    explicit WriterStop(std::shared_ptr<Doorbell> doorbell) : doorbell_(std::move(doorbell)) {}

    void signal() {
        signalled_.store(true);
        doorbell_->ring();
    }
    bool signalled() const { return signalled_.load(); }

  private:
    std::shared_ptr<Doorbell> doorbell_;
    std::atomic<bool> signalled_{false};
};

template <class Connection>
boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> stream,
                                        std::shared_ptr<OutgoingQueue> outgoing,
                                        std::shared_ptr<WriterStop> stop,
                                        std::shared_ptr<Doorbell> doorbell) {
    InlineCompletions<16> at_once(co_await boost::asio::this_coro::executor);
    // Swapped with the queue's own storage.
    std::vector<std::string> batch;
    bool failed = false;
    while (!failed && !stop->signalled()) {
        const bool ended = outgoing->take_all(batch);
        if (!batch.empty()) {
            // The batch leaves in one write: a message costs no system call of its own.
            stream->next_layer().hold();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // A stop lets through only the message already being sent.
                if (i > 0 && stop->signalled()) break;
                if (at_once.yield_due()) co_await boost::asio::post(boost::asio::use_awaitable);
                auto [error, written] =
                    co_await stream->async_write(boost::asio::buffer(batch[i]), at_once.token());
                if (error) {
                    failed = true;
                    break;
                }
            }
            if (auto error = co_await stream->next_layer().release()) failed = true;
            continue;
        }
        if (ended) break;
        if (stop->signalled()) break;
        auto [woken] = co_await doorbell->async_wait(use_tuple);
        (void)woken;
    }
    outgoing->finish_writer();
    // No status code and no reason: a Close frame with an empty payload.
    auto [error] =
        co_await stream->async_close(boost::beast::websocket::close_code::none, use_tuple);
    (void)error;
}

}  // namespace korvel::control
