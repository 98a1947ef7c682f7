#pragma once
// The unbounded event queue of one call: one sending end kept by the registry's
// channel table, one receiving end kept by the call handle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

    // Under the readers' lock: the next item, or the end, when no reader is ahead; else
    // nothing. Takes the queue's lock only when the readers' batch is spent.
    std::optional<EventItem> take_now_locked();
    // Under both locks, with the readers' batch spent: the next item or the end from what
    // the sender queued, when no reader is ahead; else nothing.
    std::optional<EventItem> take_from_sender_locked();
    // Under both locks: moves what the sender queued to the readers' batch.
    void take_batch_locked();
    EventItem pop_batch_locked();
    // Hands `item` to the oldest waiter, outside the lock; false when nobody waits.
    bool serve_first(std::unique_lock<std::mutex>& lock, EventItem& item);

    // Items are held by node, so that a backlog grows and changes hands by pointer.
    //
    // The sender and the readers meet under `mutex_` once per batch, not once per item, so
    // a busy call's lane and loop rarely contend. Lock order: `reader_mutex_`, then `mutex_`.
    std::mutex reader_mutex_;
    std::size_t batch_next_ = 0;
    // The readers' side: items taken from `items_` in one go, older than all of them; those
    // before `batch_next_` are taken.
    std::vector<EventItem> batch_;

    // Non-empty only while both `items_` and `batch_` are empty: a push serves the oldest
    // reader first.
    std::list<Waiter> waiters_;
    bool sender_open_ = true;
    bool receiver_open_ = true;

    std::mutex mutex_;
    // Allocates on the first item, not on construction: most parked calls hold none.
    std::vector<EventItem> items_;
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
