#pragma once
// A wake-up for every waiter registered at that moment, each through its own doorbell; a
// waiter that registers later sees nothing of it.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/doorbell.hpp"

namespace korvel::control {

class Notification {
  public:
    // One registration; dropping it withdraws it.
    class Waiter {
      public:
        explicit Waiter(const boost::asio::any_io_executor& executor) : wake_(executor) {}

        // Completes on the first wake-up after the registration (or on cancellation).
        template <class CompletionToken>
        auto async_wait(CompletionToken&& token) {
            return wake_.async_wait(std::forward<CompletionToken>(token));
        }
        boost::asio::awaitable<void> wait() { return wake_.wait(); }

      private:
        friend class Notification;
        Doorbell wake_;
    };

    std::shared_ptr<Waiter> register_waiter(const boost::asio::any_io_executor& executor) {
        auto waiter = std::make_shared<Waiter>(executor);
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
        waiters_.push_back(waiter);
        return waiter;
    }

    void notify_waiters() {
        std::vector<std::weak_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mutex_);
            woken.swap(waiters_);
        }
        for (const auto& weak : woken)
            if (auto waiter = weak.lock()) waiter->wake_.ring();
    }

  private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace korvel::control
