/*
 * Implements the per-call event queue. push and give_back hand an item to the oldest waiting
 * reader outside the lock, or queue it. next, try_take and take_or_wait take an item at once when
 * no reader is ahead, or else join the line of waiters. A waiter is either a coroutine completion
 * handler, which completes by a post to the runtime executor, or a handoff callback, which serve
 * calls directly. Both close functions end every waiter with no item. After close_receiver, pushes
 * fail and queued items are dropped.
 */
#include "event_queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/control/runtime.hpp"

namespace korvel::control {

namespace asio = boost::asio;

std::shared_ptr<EventQueue> EventQueue::create() {
    return std::make_shared<EventQueue>(ConstructionKey{});
}

bool EventQueue::push(QueuedEvent item) {
    std::unique_lock lock(mutex_);
    if (!receiver_open_) return false;
    if (waiters_.empty()) {
        items_.push_back(std::move(item));
        return true;
    }
    auto handler = std::move(waiters_.front().handler);
    waiters_.pop_front();
    lock.unlock();
    serve(std::move(handler), std::move(item));
    return true;
}

void EventQueue::close_sender() {
    std::list<Waiter> ended;
    {
        std::lock_guard lock(mutex_);
        sender_open_ = false;
        // Queued items stay for later readers. Only waiters are told the end, and waiters exist
        // only when nothing is queued.
        ended.swap(waiters_);
    }
    for (auto& waiter : ended) serve(std::move(waiter.handler), std::nullopt);
}

void EventQueue::close_receiver() {
    std::list<Waiter> ended;
    // Dropped items are destroyed when this function returns, after the lock has been released.
    std::deque<QueuedEvent> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        dropped.swap(items_);
        ended.swap(waiters_);
    }
    for (auto& waiter : ended) serve(std::move(waiter.handler), std::nullopt);
}

std::optional<std::optional<QueuedEvent>> EventQueue::take_now_locked() {
    // An earlier reader is waiting, so taking now would jump the line.
    if (!waiters_.empty()) return std::nullopt;
    if (!items_.empty()) {
        auto item = std::move(items_.front());
        items_.pop_front();
        return std::optional<QueuedEvent>(std::move(item));
    }
    // Nothing is queued and one end is closed, so the inner empty optional reports the end.
    // Otherwise the outer nothing tells the caller to wait.
    if (!sender_open_ || !receiver_open_) return std::optional<QueuedEvent>();
    return std::nullopt;
}

asio::awaitable<std::optional<QueuedEvent>> EventQueue::next() {
    {
        std::lock_guard lock(mutex_);
        if (auto now = take_now_locked()) co_return std::move(*now);
    }
    // On the slow path the reader is registered through enqueue_reader, which checks the state
    // again under the lock.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [self = shared_from_this()](auto handler) { self->enqueue_reader(std::move(handler)); },
        asio::use_awaitable);
}

void EventQueue::enqueue_reader(Handler handler) {
    std::unique_lock lock(mutex_);
    // The state may have moved on since the caller looked.
    if (auto now = take_now_locked()) {
        lock.unlock();
        complete(std::move(handler), {}, std::move(*now));
        return;
    }
    // Coroutine reader ids come from one counter. Handoff tickets share the id field, but
    // cancel_reader and withdraw each match only their own kind of waiter.
    const auto id = next_waiter_id_++;
    // Assigned under the lock, so no push can complete this reader before its slot is set.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
            // The slot may fire after the queue is gone, and the weak pointer then makes it do
            // nothing. A none signal is ignored.
            if (type == asio::cancellation_type::none) return;
            if (auto self = weak.lock()) self->cancel_reader(id);
        });
    }
    waiters_.push_back(Waiter{id, std::move(handler)});
}

void EventQueue::cancel_reader(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    for (auto waiter = waiters_.begin(); waiter != waiters_.end(); ++waiter) {
        // A reader that was already served is no longer in the list, so a late cancellation finds
        // nothing and does nothing.
        if (waiter->id != id || !std::holds_alternative<Handler>(waiter->handler)) continue;
        auto handler = std::move(std::get<Handler>(waiter->handler));
        waiters_.erase(waiter);
        lock.unlock();
        complete(std::move(handler), asio::error::operation_aborted, std::nullopt);
        return;
    }
}

std::optional<std::optional<QueuedEvent>> EventQueue::try_take() {
    std::lock_guard lock(mutex_);
    return take_now_locked();
}

std::optional<std::optional<QueuedEvent>> EventQueue::take_or_wait(EventTicket ticket,
                                                                   EventHandoff handoff) {
    std::lock_guard lock(mutex_);
    if (auto now = take_now_locked()) return now;
    // The handoff does not run now. serve calls it later from push, give_back or a close.
    waiters_.push_back(Waiter{ticket, std::move(handoff)});
    return std::nullopt;
}

bool EventQueue::withdraw(EventTicket ticket) {
    std::lock_guard lock(mutex_);
    auto waiter = std::ranges::find_if(waiters_, [ticket](const Waiter& waiter) {
        return waiter.id == ticket && std::holds_alternative<EventHandoff>(waiter.handler);
    });
    if (waiter == waiters_.end()) return false;
    waiters_.erase(waiter);
    return true;
}

void EventQueue::give_back(QueuedEvent item) {
    std::unique_lock lock(mutex_);
    // With the receiving end closed, the item is dropped.
    if (!receiver_open_) return;
    if (waiters_.empty()) {
        // Placed at the front, so it is read before anything pushed after it was first taken.
        items_.push_front(std::move(item));
        return;
    }
    auto handler = std::move(waiters_.front().handler);
    waiters_.pop_front();
    lock.unlock();
    serve(std::move(handler), std::move(item));
}

void EventQueue::serve(std::variant<Handler, EventHandoff> handler,
                       std::optional<QueuedEvent> item) {
    // A handoff is called directly on this thread, while a coroutine handler goes through complete
    // and is posted.
    if (auto* handoff = std::get_if<EventHandoff>(&handler))
        (*handoff)(std::move(item));
    else
        complete(std::move(std::get<Handler>(handler)), {}, std::move(item));
}

void EventQueue::complete(Handler handler, boost::system::error_code error,
                          std::optional<QueuedEvent> item) {
    // Never resumed inline, since a push runs under the registry's lock; the post hands
    // the completion on to the reader's own executor.
    asio::post(runtime_executor(), asio::append(std::move(handler), error, std::move(item)));
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        // The queue this sender held is closed before it takes the other's, so replacing a sender
        // ends the old queue.
        if (queue_) queue_->close_sender();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventSender::~EventSender() {
    // A moved-from sender holds no queue and closes nothing.
    if (queue_) queue_->close_sender();
}

}  // namespace korvel::control
