#pragma once
// One thread at a time touches a connection: its lane, or the thread that consumes its frames
// while that thread is free. The hold is that rule: every handler of the connection runs
// holding it, whichever thread runs it, and `HeldExecutor` is the executor that says so.
//
// A handler posted while the consumer's thread holds the connection runs there too, once the
// turn's own stack has unwound, so a frame read there wakes no lane; past a few rounds of
// such work the rest goes to the lane, so that one turn cannot keep the consumer's thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

namespace korvel::control {

class ConnectionHold : public std::enable_shared_from_this<ConnectionHold> {
  public:
    // `inner` runs what is posted: a lane, or a strand of any other executor.
    explicit ConnectionHold(boost::asio::any_io_executor inner) : inner_(std::move(inner)) {}

    const boost::asio::any_io_executor& inner() const { return inner_; }

    // Whether the calling thread holds the connection.
    bool held_here() const { return holder == this; }

    // Runs `work` holding the connection, on the calling thread, waiting for the holder.
    template <class Work>
    void run_here(Work&& work) {
        if (held_here()) return static_cast<void>(std::forward<Work>(work)());
        std::lock_guard lock(mutex_);
        Holding holding(this);
        std::forward<Work>(work)();
    }

    // A turn of the consumer's thread: `work`, then what it posted, on this thread.
    template <class Work>
    void consumer_turn(Work&& work) {
        if (held_here()) return static_cast<void>(std::forward<Work>(work)());
        std::lock_guard lock(mutex_);
        Holding holding(this);
        consumer_turn_ = true;
        std::forward<Work>(work)();
        run_deferred();
        consumer_turn_ = false;
    }

    // Whether the calling thread is in a consumer's turn.
    bool in_consumer_turn() const { return held_here() && consumer_turn_; }
    // Whether the calling thread is in a consumer's turn of any connection.
    static bool on_consumer_turn() { return holder != nullptr && holder->consumer_turn_; }

    // The thread that consumes the connection's frames, if any; any thread may ask.
    std::thread::id consumer_thread() const {
        return consumer_thread_.load(std::memory_order_relaxed);
    }
    void set_consumer_thread(std::thread::id thread) {
        consumer_thread_.store(thread, std::memory_order_relaxed);
    }

    // Runs `work` later, holding the connection.
    template <class Work>
    void post(Work&& work) {
        if (in_consumer_turn()) {
            deferred_.emplace_back(std::forward<Work>(work));
            return;
        }
        boost::asio::post(inner_,
                          [self = shared_from_this(), work = std::forward<Work>(work)]() mutable {
                              self->run_here(std::move(work));
                          });
    }

  private:
    using Deferred = boost::asio::any_completion_handler<void()>;
    static constexpr int consumer_rounds = 4;

    struct Holding {
        explicit Holding(const ConnectionHold* hold) : previous(holder) { holder = hold; }
        ~Holding() { holder = previous; }
        const ConnectionHold* previous;
    };

    void run_deferred() {
        std::vector<Deferred> round;
        for (int i = 0; i < consumer_rounds && !deferred_.empty(); ++i) {
            round.swap(deferred_);
            for (auto& work : round) std::move(work)();
            round.clear();
        }
        consumer_turn_ = false;
        round.swap(deferred_);
        for (auto& work : round) post(std::move(work));
    }

    static inline thread_local const ConnectionHold* holder = nullptr;

    boost::asio::any_io_executor inner_;
    std::mutex mutex_;
    bool consumer_turn_ = false;
    std::vector<Deferred> deferred_;
    std::atomic<std::thread::id> consumer_thread_{};
};

// The executor of a connection's handlers: each runs holding the connection. Dispatched on the
// thread that holds it, a handler runs at once.
class HeldExecutor {
  public:
    explicit HeldExecutor(std::shared_ptr<ConnectionHold> hold, bool never_blocking = false)
        : hold_(std::move(hold)), never_blocking_(never_blocking) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(hold_->inner(), boost::asio::execution::context);
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        if (never_blocking_) return boost::asio::execution::blocking.never;
        return boost::asio::execution::blocking.possibly;
    }
    HeldExecutor require(boost::asio::execution::blocking_t::never_t) const {
        return HeldExecutor(hold_, true);
    }
    HeldExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
        return HeldExecutor(hold_, false);
    }

    template <class Function>
    void execute(Function&& function) const {
        if (!never_blocking_ && hold_->held_here()) return std::forward<Function>(function)();
        hold_->post(std::forward<Function>(function));
    }

    const std::shared_ptr<ConnectionHold>& hold() const { return hold_; }

    friend bool operator==(const HeldExecutor& a, const HeldExecutor& b) noexcept {
        return a.hold_ == b.hold_ && a.never_blocking_ == b.never_blocking_;
    }

  private:
    std::shared_ptr<ConnectionHold> hold_;
    bool never_blocking_;
};

}  // namespace korvel::control
