#pragma once
// A session event sink that keeps every event it is handed, for the test thread to take.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "korvel/control/session.hpp"
#include "support/test_peer.hpp"

namespace korvel::control::testing {

class RecordingEventSink final : public SessionEventSink {
  public:
    void dispatch_event(EventFrame frame, const std::shared_ptr<CallTransport>& transport) override;

    // The oldest event not yet taken; nothing when none arrives within `timeout`.
    std::optional<EventFrame> next(std::chrono::milliseconds timeout = default_wait);

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<EventFrame> frames_;
};

}  // namespace korvel::control::testing
