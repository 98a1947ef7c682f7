#include "calls/event_queue.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace korvel::control {

std::shared_ptr<EventQueue> EventQueue::create() {
    return std::make_shared<EventQueue>(ConstructionKey{});
}

bool EventQueue::serve_first(std::unique_lock<std::mutex>& lock, EventItem& item) {
    if (waiters_.empty()) return false;
    auto handoff = std::move(waiters_.front().handoff);
    waiters_.pop_front();
    lock.unlock();
    handoff(std::move(item));
    return true;
}

bool EventQueue::push(QueuedEvent&& item) {
    auto node = std::make_unique<QueuedEvent>(std::move(item));
    std::unique_lock lock(mutex_);
    if (!receiver_open_) return false;
    if (waiters_.empty()) {
        items_.push_back(std::move(node));
    } else {
        serve_first(lock, node);
    }
    return true;
}

void EventQueue::close_sender() {
    std::list<Waiter> ended;
    {
        std::lock_guard lock(mutex_);
        sender_open_ = false;
        ended.swap(waiters_);
    }
    for (auto& waiter : ended) waiter.handoff(nullptr);
}

void EventQueue::close_receiver() {
    std::list<Waiter> ended;
    std::vector<EventItem> dropped;
    std::vector<EventItem> dropped_batch;
    {
        std::lock_guard reader_lock(reader_mutex_);
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        dropped.swap(items_);
        dropped_batch.swap(batch_);
        batch_next_ = 0;
        ended.swap(waiters_);
    }
    for (auto& waiter : ended) waiter.handoff(nullptr);
}

void EventQueue::take_batch_locked() {
    // Everything in `batch_` is taken: swapping keeps both buffers' room for the next round,
    // so a steady stream of events moves no item twice.
    batch_.clear();
    batch_next_ = 0;
    batch_.swap(items_);
}

EventItem EventQueue::pop_batch_locked() {
    return std::move(batch_[batch_next_++]);
}

std::optional<EventItem> EventQueue::take_from_sender_locked() {
    if (!waiters_.empty()) return std::nullopt;
    if (!items_.empty()) {
        take_batch_locked();
        return pop_batch_locked();
    }
    if (!sender_open_ || !receiver_open_) return EventItem();
    return std::nullopt;
}

std::optional<EventItem> EventQueue::take_now_locked() {
    // A batch in hand means nobody waits: a reader only waits once both sides are empty.
    if (batch_next_ < batch_.size()) return pop_batch_locked();
    std::lock_guard lock(mutex_);
    return take_from_sender_locked();
}

std::optional<EventItem> EventQueue::try_take() {
    std::lock_guard lock(reader_mutex_);
    return take_now_locked();
}

std::optional<EventItem> EventQueue::take_or_wait(EventTicket ticket, EventHandoff handoff) {
    std::lock_guard reader_lock(reader_mutex_);
    if (batch_next_ < batch_.size()) return pop_batch_locked();
    std::lock_guard lock(mutex_);
    if (auto now = take_from_sender_locked()) return now;
    waiters_.push_back(Waiter{ticket, std::move(handoff)});
    return std::nullopt;
}

bool EventQueue::withdraw(EventTicket ticket) {
    std::lock_guard lock(mutex_);
    auto waiter = std::ranges::find_if(
        waiters_, [ticket](const Waiter& waiter) { return waiter.ticket == ticket; });
    if (waiter == waiters_.end()) return false;
    waiters_.erase(waiter);
    return true;
}

void EventQueue::give_back(EventItem item) {
    if (!item) return;
    std::unique_lock reader_lock(reader_mutex_);
    std::unique_lock lock(mutex_);
    if (!receiver_open_) return;
    if (!waiters_.empty()) {
        reader_lock.unlock();
        serve_first(lock, item);
        return;
    }
    if (batch_next_ > 0) {
        batch_[--batch_next_] = std::move(item);
    } else {
        batch_.insert(batch_.begin(), std::move(item));
    }
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->close_sender();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventSender::~EventSender() {
    if (queue_) queue_->close_sender();
}

}  // namespace korvel::control
