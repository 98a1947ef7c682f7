#pragma once
// The one-shot slot a waiting command receives its reply through. The pending table
// holds the sending end (`ReplySender`); dropping that end without a reply tells the
// waiter the session closed.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvel/control/call_transport.hpp"
#include "korvel/control/client_error.hpp"
#include "korvel/control/protocol.hpp"
#include "session_doorbell.hpp"

namespace korvel::control {

class ReplySlot {
  public:
    explicit ReplySlot(boost::asio::any_io_executor executor) : doorbell_(std::move(executor)) {}

    // Never blocks. With the waiter gone the reply stays here and goes with the slot.
    void deliver(ReplyFrame reply) {
        {
            std::lock_guard lock(mutex_);
            reply_ = std::move(reply);
        }
        doorbell_.ring();
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        doorbell_.ring();
    }

    // Called by the reply timer, on whichever thread it fires.
    void mark_deadline_passed() {
        {
            std::lock_guard lock(mutex_);
            deadline_passed_ = true;
        }
        doorbell_.ring();
    }

    bool deadline_passed() {
        std::lock_guard lock(mutex_);
        return deadline_passed_;
    }

    std::optional<ReplyFrame> take_reply() {
        std::lock_guard lock(mutex_);
        return std::exchange(reply_, std::nullopt);
    }

    bool released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

    SessionDoorbell& doorbell() { return doorbell_; }

  private:
    std::mutex mutex_;
    std::optional<ReplyFrame> reply_;
    bool released_ = false;
    bool deadline_passed_ = false;
    SessionDoorbell doorbell_;
};

// The pending table's end of one command: a slot that a coroutine waits on, or a handler
// that takes the outcome. Dropped without a reply, it tells its side the session closed.
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    explicit ReplySender(ReplyHandler handler) : handler_(std::move(handler)) {}
    ReplySender(ReplySender&& other) noexcept
        : slot_(std::move(other.slot_)), handler_(std::exchange(other.handler_, nullptr)) {}
    ReplySender& operator=(ReplySender&&) = delete;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    ~ReplySender() {
        if (slot_) slot_->release();
        if (handler_) std::exchange(handler_, nullptr)(ClientError::closed());
    }

    void deliver(ReplyFrame reply) && {
        if (slot_) return std::exchange(slot_, nullptr)->deliver(std::move(reply));
        std::exchange(handler_, nullptr)(std::move(reply).into_result());
    }

    // Handler senders only; a slot's waiter keeps its own deadline.
    void fail(ClientError error) && { std::exchange(handler_, nullptr)(std::move(error)); }

  private:
    std::shared_ptr<ReplySlot> slot_;
    ReplyHandler handler_;
};

}  // namespace korvel::control
