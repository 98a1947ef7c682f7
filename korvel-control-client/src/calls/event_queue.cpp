/*
 * An unbounded single-sender, single-receiver queue guarded by one mutex. A pushed item goes
 * straight to the oldest waiting reader when there is one, otherwise to the back of a lazily made
 * deque. Readers either take at once or park a handoff under a ticket, and they are served in the
 * order they asked. A null item marks the end: closing either side hands it to every parked
 * reader. `EventSender` closes the sending side when it is destroyed or assigned over.
 */
#include "calls/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace korvel::control {

std::shared_ptr<EventQueue> EventQueue::create() {
    return std::make_shared<EventQueue>(ConstructionKey{});
}

// Pops the oldest waiter and unlocks before calling its handoff, so the handoff may push to or
// take from this queue without deadlocking; after a true return the caller holds no lock.
bool EventQueue::serve_first(std::unique_lock<std::mutex>& lock, EventItem& item) {
    if (waiters_.empty()) return false;
    auto handoff = std::move(waiters_.front().handoff);
    waiters_.pop_front();
    lock.unlock();
    handoff(std::move(item));
    return true;
}

std::deque<EventItem>& EventQueue::items_locked() {
    if (!items_) items_ = std::make_unique<std::deque<EventItem>>();
    return *items_;
}

bool EventQueue::push(QueuedEvent&& item) {
    // The node is allocated before locking, which keeps the allocation out of the critical
    // section.
    auto node = std::make_unique<QueuedEvent>(std::move(item));
    std::unique_lock lock(mutex_);
    if (!receiver_open_) return false;
    if (!serve_first(lock, node)) items_locked().push_back(std::move(node));
    return true;
}

void EventQueue::close_sender() {
    std::list<Waiter> ended;
    {
        std::lock_guard lock(mutex_);
        sender_open_ = false;
        ended.swap(waiters_);
    }
    // Handoffs run after the lock is released; each parked reader gets a null item, which it reads
    // as the end.
    for (auto& waiter : ended) waiter.handoff(nullptr);
}

void EventQueue::close_receiver() {
    std::list<Waiter> ended;
    std::unique_ptr<std::deque<EventItem>> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        // The queued items move into `dropped` so they are destroyed at the end of this function,
        // after the lock is released.
        dropped = std::move(items_);
        ended.swap(waiters_);
    }
    for (auto& waiter : ended) waiter.handoff(nullptr);
}

std::optional<EventItem> EventQueue::take_locked() {
    // A reader arriving while others wait must queue behind them, so it gets nothing here.
    if (!waiters_.empty()) return std::nullopt;
    if (items_ && !items_->empty()) {
        auto item = std::move(items_->front());
        items_->pop_front();
        return item;
    }
    // A default EventItem is the end: given once nothing is queued and either side has closed;
    // with both sides open the reader must wait.
    if (!sender_open_ || !receiver_open_) return EventItem();
    return std::nullopt;
}

std::optional<EventItem> EventQueue::try_take() {
    std::lock_guard lock(mutex_);
    return take_locked();
}

std::optional<EventItem> EventQueue::take_or_wait(EventTicket ticket, EventHandoff handoff) {
    std::lock_guard lock(mutex_);
    if (auto now = take_locked()) return now;
    // The ticket lets `withdraw` find this entry later.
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
    std::unique_lock lock(mutex_);
    if (!receiver_open_) return;
    // Put at the front so the item a departed reader never used is the next one taken, keeping the
    // pushed order.
    if (!serve_first(lock, item)) items_locked().push_front(std::move(item));
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        // Assigning over a sender first closes the queue it held before.
        if (queue_) queue_->close_sender();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventSender::~EventSender() {
    if (queue_) queue_->close_sender();
}

}  // namespace korvel::control
