#pragma once
// The unbounded event queue of one call: one sending end kept by the registry's
// channel table, one receiving end kept by the call handle.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "korvel/control/sip.hpp"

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
    bool push(QueuedEvent item);
    // The sending end is gone: readers get what is queued, then the end.
    void close_sender();
    // The receiving end is gone: queued items are dropped and later pushes fail.
    void close_receiver();

    // The next item, or nothing once the queue is drained and its sending end gone.
    // Readers are served one at a time in the order they asked. A reader cancelled
    // through its cancellation slot ends with operation_aborted and takes no item.
    boost::asio::awaitable<std::optional<QueuedEvent>> next();

    // The next item or the end when it can be had at once; nothing when a reader would wait.
    std::optional<std::optional<QueuedEvent>> try_take();
    // next() without a coroutine: the next item (or the end) at once when no reader is
    // ahead, otherwise nothing, and `handoff` takes a place in line under `ticket` (which
    // no other waiting handoff may hold); it is later called exactly once with the item or
    // the end, on the thread that brings it, never under this queue's lock (possibly
    // under the pusher's).
    std::optional<std::optional<QueuedEvent>> take_or_wait(EventTicket ticket,
                                                           EventHandoff handoff);
    // Leaves the line; false when the reader has been served already.
    bool withdraw(EventTicket ticket);
    // An item served to a reader that has gone: the next reader gets it, or it is queued
    // at the front.
    void give_back(QueuedEvent item);

  private:
    using Signature = void(boost::system::error_code, std::optional<QueuedEvent>);
    using Handler = boost::asio::any_completion_handler<Signature>;

    struct Waiter {
        std::uint64_t id;
        std::variant<Handler, EventHandoff> handler;
    };

    // Under the lock: the next item, or the end, when no reader is ahead; else nothing.
    std::optional<std::optional<QueuedEvent>> take_now_locked();
    void enqueue_reader(Handler handler);
    void cancel_reader(std::uint64_t id);
    static void complete(Handler handler, boost::system::error_code error,
                         std::optional<QueuedEvent> item);
    static void serve(std::variant<Handler, EventHandoff> handler, std::optional<QueuedEvent> item);

    std::mutex mutex_;
    std::deque<QueuedEvent> items_;
    // Non-empty only while `items_` is empty: a push serves the oldest reader first.
    std::list<Waiter> waiters_;
    std::uint64_t next_waiter_id_ = 0;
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

    bool push(QueuedEvent item) { return queue_->push(std::move(item)); }

  private:
    std::shared_ptr<EventQueue> queue_;
};

}  // namespace korvel::control
