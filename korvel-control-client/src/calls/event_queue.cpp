#include "calls/event_queue.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace korvel::control {

namespace {

// Spent nodes kept by the thread that frees them, for its own next pushes: a stream of
// events then moves into nodes already made, and a spent batch is not freed all at once.
// Bounded, since a thread keeps them after the burst that made them.
constexpr std::size_t kept_nodes_limit = 1024;

// Set as the thread's kept nodes are freed, when the thread ends or, on the main thread,
// when the process exits. A push or a free the thread makes after that, from a later
// destructor, goes straight to the allocator; the flag, trivially destructible, still reads.
thread_local bool kept_nodes_freed = false;

struct KeptNodes {
    ~KeptNodes() { kept_nodes_freed = true; }
    std::vector<EventItem> nodes;
};

thread_local KeptNodes kept_nodes;

EventItem node_for(QueuedEvent&& item) {
    if (kept_nodes_freed || kept_nodes.nodes.empty())
        return std::make_unique<QueuedEvent>(std::move(item));
    auto node = std::move(kept_nodes.nodes.back());
    kept_nodes.nodes.pop_back();
    *node = std::move(item);
    return node;
}

// A kept node holds on to little: a large payload is freed at once, not when it is reused.
void trim_for_keeping(QueuedEvent& node) {
    constexpr std::size_t small_text = 256;
    node.payload = nullptr;
    node.event.payload = nullptr;
    if (node.event.payload_text.capacity() > small_text)
        std::string().swap(node.event.payload_text);
}

void keep_for_reuse(std::vector<EventItem>& spent) {
    if (kept_nodes_freed) return spent.clear();
    auto& kept = kept_nodes.nodes;
    while (!spent.empty() && kept.size() < kept_nodes_limit) {
        trim_for_keeping(*spent.back());
        kept.push_back(std::move(spent.back()));
        spent.pop_back();
    }
    spent.clear();
}

}  // namespace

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
    auto node = node_for(std::move(item));
    std::vector<EventItem> spent;
    bool open = false;
    {
        std::unique_lock lock(mutex_);
        if (!spent_.empty()) spent.swap(spent_);
        open = receiver_open_;
        if (open) {
            if (waiters_.empty()) {
                items_.push_back(std::move(node));
            } else {
                serve_first(lock, node);
            }
        }
    }
    if (!spent.empty()) free_spent(std::move(spent));
    return open;
}

void EventQueue::free_spent(std::vector<EventItem> spent) {
    keep_for_reuse(spent);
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
    for (auto& waiter : ended) waiter.handoff(nullptr);
}

void EventQueue::close_receiver() {
    std::list<Waiter> ended;
    std::vector<EventItem> dropped;
    std::vector<EventItem> dropped_batch;
    std::vector<EventItem> spent;
    std::vector<EventItem> reader_spent;
    {
        std::lock_guard reader_lock(reader_mutex_);
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        dropped.swap(items_);
        dropped_batch.swap(batch_);
        batch_next_ = 0;
        spent.swap(spent_);
        reader_spent.swap(reader_spent_);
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
    if (spent_.empty()) {
        spent_.swap(reader_spent_);
    } else {
        std::ranges::move(reader_spent_, std::back_inserter(spent_));
        reader_spent_.clear();
    }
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

void EventQueue::recycle(EventItem item) {
    if (!item) return;
    std::lock_guard lock(reader_mutex_);
    reader_spent_.push_back(std::move(item));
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
