/*
 * Queues every event frame the session dispatches, under a mutex, and lets the test thread wait on
 * a condition variable to take them oldest first.
 */
#include "support/recording_event_sink.hpp"

#include <utility>

namespace korvel::control::testing {

void RecordingEventSink::dispatch_event(EventFrame frame, const std::shared_ptr<CallTransport>&) {
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    arrived_.notify_all();
}

std::optional<EventFrame> RecordingEventSink::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate also covers spurious wakeups, and a frame queued before the call returns at
    // once without waiting.
    if (!arrived_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
    EventFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

}  // namespace korvel::control::testing
