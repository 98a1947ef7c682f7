#pragma once
// The writer's inputs: the unbounded queue of outgoing text messages (many producers,
// the writer as the one consumer) and the stop signal, which both ring the writer's
// doorbell.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/doorbell.hpp"

namespace korvel::control {

class OutgoingQueue {
  public:
    explicit OutgoingQueue(std::shared_ptr<Doorbell> doorbell) : doorbell_(std::move(doorbell)) {}

    // Never waits. False once the writer has finished: the message is not queued. Only the
    // first message into an empty queue rings: the writer takes everything queued at once.
    bool push(std::string message) {
        bool first = false;
        // Freed after the lock, on this thread, which most likely allocated them.
        std::vector<std::string> written;
        {
            std::lock_guard lock(mutex_);
            if (writer_finished_) return false;
            written.swap(written_);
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

    // Takes back the messages of the last batch, which the writer has sent, and moves every
    // queued message, in order, into `batch`; with none queued, tells whether the queue has
    // ended. The sent messages are freed by the next push: freed here, memory the senders'
    // threads allocated would take their allocator's lock, and under load the writer and
    // the senders would wait on each other.
    bool take_all(std::vector<std::string>& batch) {
        std::vector<std::string> dropped;
        std::lock_guard lock(mutex_);
        if (written_.empty()) {
            written_.swap(batch);
        } else {
            dropped.swap(batch);
        }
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
    std::vector<std::string> written_;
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

}  // namespace korvel::control
