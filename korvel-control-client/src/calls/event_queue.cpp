#include "calls/event_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::control {

namespace asio = boost::asio;

namespace {

using Signature = void(boost::system::error_code, std::optional<QueuedEvent>);

// A coroutine reader waiting in line. Exactly one of its handoff and its cancellation
// completes it: a cancellation acts only when it takes the reader out of the line, and a
// handoff is only called for a reader still in it. Completion runs on the reader's own
// executor, where its cancellation slot is emitted, and clears the slot there.
template <class Handler>
class CoroutineReader : public std::enable_shared_from_this<CoroutineReader<Handler>> {
  public:
    explicit CoroutineReader(Handler handler)
        : slot_(asio::get_associated_cancellation_slot(handler)),
          executor_(asio::get_associated_executor(handler)),
          handler_(std::move(handler)) {}

    EventTicket ticket() const { return reinterpret_cast<std::uintptr_t>(this); }

    void watch_cancellation(const std::shared_ptr<EventQueue>& queue) {
        if (!slot_.is_connected()) return;
        slot_.assign([queue = std::weak_ptr(queue),
                      reader = this->weak_from_this()](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto self = reader.lock();
            auto line = queue.lock();
            if (self && line && line->withdraw(self->ticket()))
                self->complete(asio::error::operation_aborted, std::nullopt);
        });
    }

    // Never resumes the reader inline: a handoff may run under the pusher's lock.
    void complete(boost::system::error_code error, std::optional<QueuedEvent> item) {
        asio::post(executor_,
                   [self = this->shared_from_this(), error, item = std::move(item)]() mutable {
                       if (self->slot_.is_connected()) self->slot_.clear();
                       std::move(self->handler_)(error, std::move(item));
                   });
    }

  private:
    asio::cancellation_slot slot_;
    asio::associated_executor_t<Handler> executor_;
    Handler handler_;
};

}  // namespace

std::shared_ptr<EventQueue> EventQueue::create() {
    return std::make_shared<EventQueue>(ConstructionKey{});
}

bool EventQueue::serve_first(std::unique_lock<std::mutex>& lock, std::optional<QueuedEvent>& item) {
    if (waiters_.empty()) return false;
    auto handoff = std::move(waiters_.front().handoff);
    waiters_.pop_front();
    lock.unlock();
    handoff(std::move(item));
    return true;
}

bool EventQueue::push(QueuedEvent item) {
    auto node = std::make_unique<QueuedEvent>(std::move(item));
    std::vector<Node> spent;
    bool open = false;
    {
        std::unique_lock lock(mutex_);
        spent.swap(spent_);
        open = receiver_open_;
        if (open) {
            if (waiters_.empty()) {
                items_.push_back(std::move(node));
            } else {
                std::optional<QueuedEvent> served(std::move(*node));
                serve_first(lock, served);
            }
        }
    }
    if (!spent.empty()) free_spent(std::move(spent));
    return open;
}

void EventQueue::free_spent(std::vector<Node> spent) {
    spent.clear();
    // The emptied room goes back for the readers' next batch: the two sides pass the same
    // buffers to and fro instead of growing a new one each time.
    std::lock_guard lock(mutex_);
    if (spent_.empty() && spent_.capacity() < spent.capacity()) spent_.swap(spent);
}

void EventQueue::close_sender() {
    std::list<Waiter> ended;
    {
        std::lock_guard lock(mutex_);
        sender_open_ = false;
        ended.swap(waiters_);
    }
    for (auto& waiter : ended) waiter.handoff(std::nullopt);
}

void EventQueue::close_receiver() {
    std::list<Waiter> ended;
    std::vector<Node> dropped;
    std::vector<Node> dropped_batch;
    std::vector<Node> spent;
    std::vector<Node> reader_spent;
    std::vector<Node> shells;
    {
        std::lock_guard reader_lock(reader_mutex_);
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        dropped.swap(items_);
        dropped_batch.swap(batch_);
        batch_next_ = 0;
        spent.swap(spent_);
        reader_spent.swap(reader_spent_);
        shells.swap(shells_);
        ended.swap(waiters_);
    }
    for (auto& waiter : ended) waiter.handoff(std::nullopt);
}

void EventQueue::take_batch_locked() {
    // Everything in `batch_` is taken: swapping keeps both buffers' room for the next round,
    // so a steady stream of events moves no item twice.
    batch_.clear();
    batch_next_ = 0;
    batch_.swap(items_);
    if (spent_.empty()) {
        spent_.swap(reader_spent_);
    } else {
        std::ranges::move(reader_spent_, std::back_inserter(spent_));
        reader_spent_.clear();
    }
    // Items taken and never handed back (a reader that keeps its item) leave their nodes
    // here; the few that items in flight may still need stay.
    constexpr std::size_t kept_shells = 16;
    if (shells_.size() > kept_shells) {
        std::ranges::move(shells_.begin() + kept_shells, shells_.end(), std::back_inserter(spent_));
        shells_.resize(kept_shells);
    }
}

std::optional<std::optional<QueuedEvent>> EventQueue::pop_batch_locked() {
    Node& node = batch_[batch_next_++];
    // Built in place: an item is large, and each move of it costs.
    std::optional<std::optional<QueuedEvent>> taken(std::in_place, std::in_place, std::move(*node));
    shells_.push_back(std::move(node));
    return taken;
}

EventQueue::Node EventQueue::node_for_locked(QueuedEvent&& item) {
    if (shells_.empty()) return std::make_unique<QueuedEvent>(std::move(item));
    Node node = std::move(shells_.back());
    shells_.pop_back();
    *node = std::move(item);
    return node;
}

std::optional<std::optional<QueuedEvent>> EventQueue::take_from_sender_locked() {
    if (!waiters_.empty()) return std::nullopt;
    if (!items_.empty()) {
        take_batch_locked();
        return pop_batch_locked();
    }
    if (!sender_open_ || !receiver_open_) return std::optional<QueuedEvent>();
    return std::nullopt;
}

std::optional<std::optional<QueuedEvent>> EventQueue::take_now_locked() {
    // A batch in hand means nobody waits: a reader only waits once both sides are empty.
    if (batch_next_ < batch_.size()) return pop_batch_locked();
    std::lock_guard lock(mutex_);
    return take_from_sender_locked();
}

asio::awaitable<std::optional<QueuedEvent>> EventQueue::next() {
    if (auto now = try_take()) co_return std::move(*now);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [self = shared_from_this()](auto handler) {
            auto reader = std::make_shared<CoroutineReader<decltype(handler)>>(std::move(handler));
            // The state may have moved on since the caller looked.
            auto taken = self->take_or_wait(
                reader->ticket(), [reader](auto item) { reader->complete({}, std::move(item)); });
            if (taken) return reader->complete({}, std::move(*taken));
            // Emitted on this thread only, so no cancellation can slip in before this.
            reader->watch_cancellation(self);
        },
        asio::use_awaitable);
}

std::optional<std::optional<QueuedEvent>> EventQueue::try_take() {
    std::lock_guard lock(reader_mutex_);
    return take_now_locked();
}

std::optional<std::optional<QueuedEvent>> EventQueue::take_or_wait(EventTicket ticket,
                                                                   EventHandoff handoff) {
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

void EventQueue::give_back(QueuedEvent item) {
    std::unique_lock reader_lock(reader_mutex_);
    std::unique_lock lock(mutex_);
    if (!receiver_open_) return;
    std::optional<QueuedEvent> served(std::move(item));
    if (!waiters_.empty()) {
        reader_lock.unlock();
        serve_first(lock, served);
        return;
    }
    Node node = node_for_locked(std::move(*served));
    if (batch_next_ > 0) {
        batch_[--batch_next_] = std::move(node);
    } else {
        batch_.insert(batch_.begin(), std::move(node));
    }
}

void EventQueue::recycle(QueuedEvent item) {
    std::lock_guard lock(reader_mutex_);
    reader_spent_.push_back(node_for_locked(std::move(item)));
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
