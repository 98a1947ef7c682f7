#pragma once
// The unbounded event queue of one call: one sending end kept by the registry's
// channel table, one receiving end kept by the call handle.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/control/calls/queued_event.hpp"

namespace korvel::control {

class EventQueue : public std::enable_shared_from_this<EventQueue> {
  public:
    static std::shared_ptr<EventQueue> create();

  private:
    struct ConstructionKey {};

  public:
    // Only `create` can name the key; public so that make_shared can construct.
    explicit EventQueue(ConstructionKey) {}

    // Never waits. False when the receiving end is gone and the item was dropped.
    bool push(QueuedEvent&& item);
    // The sending end is gone: readers get what is queued, then the end.
    void close_sender();
    // The receiving end is gone: queued items are dropped and later pushes fail.
    void close_receiver();

    // The next item or the end when it can be had at once; nothing when a reader would wait.
    std::optional<EventItem> try_take();
    // The next item, or the end once the queue is drained and its sending end gone, at once
    // when no reader is ahead. Otherwise nothing, and `handoff` takes a place in line under
    // `ticket` (which no other waiting handoff may hold): readers are served one at a time in
    // the order they asked, and `handoff` is later called exactly once with the item or the
    // end, on the thread that brings it, never under this queue's lock (possibly under the
    // pusher's).
    std::optional<EventItem> take_or_wait(EventTicket ticket, EventHandoff handoff);
    // Leaves the line; false when the reader has been served already.
    bool withdraw(EventTicket ticket);
    // An item served to a reader that has gone: the next reader gets it, or it is queued
    // at the front.
    void give_back(EventItem item);

  private:
    struct Waiter {
        EventTicket ticket;
        EventHandoff handoff;
    };

    // Under the lock: the next item or the end when no reader is ahead; else nothing.
    std::optional<EventItem> take_locked();
    // Under the lock: `item` goes to the oldest waiter, outside the lock; false when nobody
    // waits (the lock is then still held).
    bool serve_first(std::unique_lock<std::mutex>& lock, EventItem& item);
    std::deque<EventItem>& items_locked();

    std::mutex mutex_;
    // Made on the first item, not with the queue: most parked calls hold none, and an empty
    // deque already allocates.
    std::unique_ptr<std::deque<EventItem>> items_;
    // Non-empty only while no item is queued: a push serves the oldest reader first.
    std::list<Waiter> waiters_;
    bool sender_open_ = true;
    bool receiver_open_ = true;
};

// The one sending end of a queue; releasing it closes the queue.
class EventSender {
  public:
    explicit EventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&& other) noexcept;
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    ~EventSender();

    bool push(QueuedEvent&& item) { return queue_->push(std::move(item)); }

  private:
    std::shared_ptr<EventQueue> queue_;
};

}  // namespace korvel::control
