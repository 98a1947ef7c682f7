#pragma once
// The commands of one session that wait for their replies, by id, with their deadlines:
// a reply, the reply timeout or the session's close ends each one, once.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korvel/control/command.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/time.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "support/doorbell.hpp"

namespace korvel::control {

// The table's end of one command: the handler that takes its outcome. Dropped without a
// reply, it tells the command the session closed.
class ReplySender {
  public:
    explicit ReplySender(ReplyHandler handler) : handler_(std::move(handler)) {}
    ReplySender(ReplySender&& other) noexcept : handler_(std::exchange(other.handler_, nullptr)) {}
    ReplySender& operator=(ReplySender&&) = delete;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    ~ReplySender() {
        if (handler_) std::exchange(handler_, nullptr)(ClientError::closed());
    }

    void deliver(ReplyFrame reply) && {
        std::exchange(handler_, nullptr)(std::move(reply).into_result());
    }

    void fail(ClientError error) && { std::exchange(handler_, nullptr)(std::move(error)); }

  private:
    ReplyHandler handler_;
};

using Deadline = std::chrono::steady_clock::time_point;

struct PendingCommand;
using PendingEntry = std::pair<const std::string, PendingCommand>;

struct PendingCommand {
    ReplySender sender;
    // Nothing when the reply timeout reaches beyond what the clock can hold.
    std::optional<Deadline> deadline;
    // Neighbours in the deadline line; linked only with a deadline.
    PendingEntry* earlier = nullptr;
    PendingEntry* later = nullptr;
};

// The pending commands that have a deadline, earliest first, linked through the table's own
// entries (which never move): adding and removing one allocates nothing and compares
// nothing. A session has one reply timeout and takes each deadline under the table's lock,
// so the order commands are added in is the order of their deadlines.
class DeadlineLine {
  public:
    void append(PendingEntry& entry);
    void remove(PendingEntry& entry);
    PendingEntry* first() const { return first_; }
    void clear() { first_ = last_ = nullptr; }

  private:
    PendingEntry* first_ = nullptr;
    PendingEntry* last_ = nullptr;
};

class PendingCommands {
  public:
    // `strand` is the session's: the deadline timer is used there only.
    PendingCommands(boost::asio::any_io_executor strand, Duration reply_timeout);

    // Adds the command under `id`, its deadline starting now. Once `closed` is set the
    // command is not added and `on_outcome` is told Closed at once: a close has emptied the
    // table already, and an entry added after it would wait out its reply timeout.
    bool add(const std::string& id, ReplyHandler on_outcome, const std::atomic<bool>& closed);
    // Takes the entry out of the table, with its deadline; empty when it is gone already.
    std::optional<ReplySender> take(const std::string& id);
    // Hands the reply to its command; false, and the reply untouched, when no command
    // waits under its id.
    bool deliver(ReplyFrame& reply);
    // Fails every waiting command with Closed; `expire_until` then ends.
    void release_all();
    // Fails the commands as their deadlines pass, until `closed` is set and `release_all`
    // has run. Runs on the strand.
    boost::asio::awaitable<void> expire_until(const std::atomic<bool>& closed);
    // Wakes `expire_until` from its timer; on the strand only.
    void cancel_timer() { deadline_timer_.cancel(); }

  private:
    using Table = std::unordered_map<std::string, PendingCommand>;
    using Entry = Table::node_type;

    // Fails, outside the lock, the commands whose deadline has passed.
    void expire_due();
    std::optional<Deadline> earliest_deadline();

    Duration reply_timeout_;
    std::mutex mutex_;
    Table table_;
    // One timer, used on the strand only, fails the commands as their deadlines pass.
    DeadlineLine deadlines_;
    boost::asio::steady_timer deadline_timer_;
    // Rung when the first deadline arrives and at close.
    Doorbell deadline_doorbell_;
};

}  // namespace korvel::control
