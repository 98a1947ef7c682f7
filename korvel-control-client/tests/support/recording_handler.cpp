/*
 * Collects calls handed over either through the coroutine on_call or, for a handler built by
 * in_dispatch_order, directly through start_without_runtime. Both paths feed one mutex-guarded
 * queue, which next_call and next_calls drain oldest first with a scaled five-second wait.
 */
#include "support/recording_handler.hpp"

#include <chrono>

#include "support/timeout_factor.hpp"

namespace korvel::control::testing {

std::shared_ptr<RecordingHandler> RecordingHandler::in_dispatch_order() {
    auto handler = std::make_shared<RecordingHandler>();
    handler->in_dispatch_order_ = true;
    return handler;
}

void RecordingHandler::keep(std::shared_ptr<CallHandle> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    arrived_.notify_all();
}

boost::asio::awaitable<Result<void>> RecordingHandler::on_call(std::shared_ptr<CallHandle> call) {
    keep(std::move(call));
    // The call is queued before the outcome is returned, so a test can already take it when
    // on_call completes.
    co_return outcome_;
}

void RecordingHandler::start_without_runtime(std::shared_ptr<CallHandle> call) {
    keep(std::move(call));
}

std::size_t RecordingHandler::waiting() {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

std::shared_ptr<CallHandle> RecordingHandler::next_call() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, scaled(std::chrono::seconds(5)), [&] { return !calls_.empty(); }))
        return nullptr;
    auto call = std::move(calls_.front());
    calls_.pop_front();
    return call;
}

std::map<std::string, std::shared_ptr<CallHandle>> RecordingHandler::next_calls(std::size_t count) {
    std::map<std::string, std::shared_ptr<CallHandle>> calls;
    for (std::size_t i = 0; i < count; ++i) {
        auto call = next_call();
        // A timeout ends the loop early, so the map can hold fewer than `count` entries.
        if (!call) break;
        // Example: a reattached call on channel "a" is keyed "a reattached". A second call with
        // the same key replaces the first in the map.
        calls[call->channel() + (call->reattached() ? " reattached" : "")] = std::move(call);
    }
    return calls;
}

}  // namespace korvel::control::testing
