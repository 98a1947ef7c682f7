#pragma once
// A lock with one permit that a runtime body waits for without blocking its thread, and
// whose wait ends when the body is cancelled.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace korvel::control {

class Doorbell;

class AsyncLock {
  public:
    class Permit {
      public:
        explicit Permit(AsyncLock& lock) : lock_(&lock) {}
        Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        Permit(const Permit&) = delete;
        ~Permit() {
            if (lock_ != nullptr) lock_->release();
        }

      private:
        AsyncLock* lock_;
    };

    AsyncLock();
    ~AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // The permit, once the holder before has released it; nothing when the wait was
    // cancelled. Runtime bodies only.
    boost::asio::awaitable<std::optional<Permit>> acquire();

  private:
    // The permit is the ring the doorbell keeps while nobody holds the lock.
    Doorbell& permits();
    void release();

    // Made on first use, so that a lock nobody has waited for starts no runtime.
    std::mutex mutex_;
    std::unique_ptr<Doorbell> permits_;
};

}  // namespace korvel::control
