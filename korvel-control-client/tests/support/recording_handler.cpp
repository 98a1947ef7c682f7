#include "support/recording_handler.hpp"

#include <chrono>

#include "support/timeout_factor.hpp"

namespace korvel::control::testing {

boost::asio::awaitable<Result<void>> RecordingHandler::on_call(std::shared_ptr<CallHandle> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    arrived_.notify_all();
    co_return outcome_;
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
        if (!call) break;
        calls[call->channel() + (call->reattached() ? " reattached" : "")] = std::move(call);
    }
    return calls;
}

}  // namespace korvel::control::testing
