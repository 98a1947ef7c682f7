/*
 * Keeps a session's pending commands in a hash table by id, and threads those with a deadline
 * through an intrusive list in deadline order. `add`, `take`, `deliver`, `release_all` and
 * `expire_due` change the table under the mutex and run handlers outside it. `expire_until`, on
 * the strand, waits on the doorbell while no deadline exists and otherwise on the timer until the
 * earliest one, then fails whatever has passed.
 */
#include "session/pending_commands.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::control {

namespace asio = boost::asio;

// Links at the tail, which keeps deadline order since deadlines are taken in adding order. On an
// empty line both `first_` and `last_` become the entry. Table nodes never move, so the pointers
// stay valid.
void DeadlineLine::append(PendingEntry& entry) {
    entry.second.earlier = last_;
    entry.second.later = nullptr;
    (last_ ? last_->second.later : first_) = &entry;
    last_ = &entry;
}

// Unlinks from anywhere in the line, patching `first_` or `last_` when the entry is at an end; the
// entry must be linked.
void DeadlineLine::remove(PendingEntry& entry) {
    auto& command = entry.second;
    (command.earlier ? command.earlier->second.later : first_) = command.later;
    (command.later ? command.later->second.earlier : last_) = command.earlier;
    command.earlier = command.later = nullptr;
}

PendingCommands::PendingCommands(asio::any_io_executor strand, Duration reply_timeout)
    : reply_timeout_(reply_timeout), deadline_timer_(strand), deadline_doorbell_(strand) {}

bool PendingCommands::add(const std::string& id, ReplyHandler on_outcome,
                          const std::atomic<bool>& closed) {
    bool first_deadline = false;
    {
        std::unique_lock lock(mutex_);
        // Checked under the same lock `release_all` takes, so either this sees the close or
        // `release_all` sees the entry.
        if (closed.load()) {
            lock.unlock();
            on_outcome(ClientError::closed());
            return false;
        }
        // Taken under the lock, so the deadline line stays in deadline order.
        const auto deadline = deadline_after(reply_timeout_);
        auto entry =
            table_.emplace(id, PendingCommand{ReplySender(std::move(on_outcome)), deadline}).first;
        if (deadline) {
            // The doorbell is rung only when the line was empty: only then does `expire_until`
            // sleep on it, and otherwise its timer is already set for an earlier deadline.
            first_deadline = deadlines_.first() == nullptr;
            deadlines_.append(*entry);
        }
    }
    if (first_deadline) deadline_doorbell_.ring();
    return true;
}

std::optional<ReplySender> PendingCommands::take(const std::string& id) {
    // Freed after the lock.
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto found = table_.find(id);
        if (found == table_.end()) return std::nullopt;
        if (found->second.deadline) deadlines_.remove(*found);
        // The node is extracted into `entry`, declared outside the block, so the sender is
        // destroyed after the lock is released.
        entry = table_.extract(found);
    }
    return std::move(entry.mapped().sender);
}

bool PendingCommands::deliver(ReplyFrame& reply) {
    auto sender = take(reply.id);
    if (!sender) return false;
    std::move(*sender).deliver(std::move(reply));
    return true;
}

void PendingCommands::release_all() {
    Table released;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the table under the lock; the senders are then dropped outside it, and
        // the doorbell wakes `expire_until` to see `closed`.
        released.swap(table_);
        deadlines_.clear();
    }
    // Dropping the senders fails every waiting command with Closed.
    released.clear();
    deadline_doorbell_.ring();
}

asio::awaitable<void> PendingCommands::expire_until(const std::atomic<bool>& closed) {
    while (!closed.load()) {
        const auto next = earliest_deadline();
        if (!next) {
            co_await deadline_doorbell_.wait();
            continue;
        }
        deadline_timer_.expires_at(*next);
        // The wait's error is not looked at: an expiry or a cancel both lead to expire_due and a
        // new check of `closed`.
        auto [error] = co_await deadline_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)error;
        expire_due();
    }
}

void PendingCommands::expire_due() {
    std::vector<ReplySender> expired;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Pops from the head while its deadline has passed and stops at the first one still to
        // come, since the line is in deadline order.
        for (auto* first = deadlines_.first(); first != nullptr && *first->second.deadline <= now;
             first = deadlines_.first()) {
            deadlines_.remove(*first);
            expired.push_back(std::move(table_.extract(first->first).mapped().sender));
        }
    }
    // Each expired command fails with a timeout outside the lock.
    for (auto& sender : expired) std::move(sender).fail(ClientError::timeout(reply_timeout_));
}

std::optional<Deadline> PendingCommands::earliest_deadline() {
    std::lock_guard lock(mutex_);
    const auto* first = deadlines_.first();
    if (first == nullptr) return std::nullopt;
    return first->second.deadline;
}

}  // namespace korvel::control
