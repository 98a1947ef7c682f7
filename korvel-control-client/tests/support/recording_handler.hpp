#pragma once
// A call handler that keeps every call it is handed, for the test thread to take.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_handle.hpp"
#include "korvel/control/calls/call_handler.hpp"

namespace korvel::control::testing {

class RecordingHandler final : public CallHandler {
  public:
    // Every call resolves to `outcome` once it is kept.
    explicit RecordingHandler(Result<void> outcome = {}) : outcome_(std::move(outcome)) {}

    // One that keeps each call as the registry hands it on, so that they are taken in the
    // order the registry made them.
    static std::shared_ptr<RecordingHandler> in_dispatch_order();

    boost::asio::awaitable<Result<void>> on_call(std::shared_ptr<CallHandle> call) override;
    bool starts_without_runtime() const override { return in_dispatch_order_; }
    void start_without_runtime(std::shared_ptr<CallHandle> call) override;

    // How many calls are kept and not yet taken.
    std::size_t waiting();

    // The oldest call not yet taken; null when none arrives in time.
    std::shared_ptr<CallHandle> next_call();
    // The next `count` calls, in whatever order their handler tasks ran, by channel; a
    // re-attached one under its channel followed by " reattached". Fewer when they do not
    // arrive in time.
    std::map<std::string, std::shared_ptr<CallHandle>> next_calls(std::size_t count);

  private:
    void keep(std::shared_ptr<CallHandle> call);

    bool in_dispatch_order_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<CallHandle>> calls_;
    Result<void> outcome_;
};

}  // namespace korvel::control::testing
