#pragma once
// The threads that run the bodies of plain call handlers. Application code there may block
// (a database lookup, an HTTP request, time.sleep); the module's own work (connect,
// reconnect, accept, commands) runs elsewhere and never waits behind it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korvel::control::python {

// Grows by a thread whenever a body arrives while every thread is busy, up to
// `max_threads`; beyond that, bodies wait in order for a thread to come free. A thread
// that has waited `idle_limit` for a body leaves.
class HandlerThreads {
  public:
    // As runtimes with a pool for blocking work do: enough for hundreds of handlers that
    // block at once, few enough that a runaway cannot exhaust the process's threads.
    static constexpr std::size_t default_max_threads = 512;
    static constexpr std::chrono::milliseconds default_idle_limit{10'000};

    HandlerThreads(std::size_t max_threads, std::chrono::milliseconds idle_limit);
    HandlerThreads(const HandlerThreads&) = delete;
    HandlerThreads& operator=(const HandlerThreads&) = delete;

    // The process's pool, never destroyed: a body may still run while the process exits.
    static HandlerThreads& instance();

    // Any thread, under any lock: queues `body`, never runs it inline and never waits.
    void run(std::function<void()> body);

    // The threads the pool has now, busy or idle.
    std::size_t thread_count() const;

  private:
    void serve();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> bodies_;
    std::size_t threads_ = 0;
    // Threads waiting for a body, or started for one and not yet waiting.
    std::size_t idle_ = 0;
};

}  // namespace korvel::control::python
