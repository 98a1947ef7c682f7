#pragma once
// The coroutine form of an operation that reports through a handler, for the coroutine code
// that needs to wait: the handler form stays the operation, and this is its only adapter.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/control/command.hpp"
#include "korvel/control/error.hpp"

namespace korvel::control {

namespace detail {

// The waiter of one outcome, shared by the operation's handler and the waiter's cancellation:
// the first of the two resumes it, on the waiter's own executor, where its cancellation slot
// is also emitted and cleared.
template <class Outcome, class Handler>
class AwaitedOutcome : public std::enable_shared_from_this<AwaitedOutcome<Outcome, Handler>> {
  public:
    explicit AwaitedOutcome(Handler handler)
        : slot_(boost::asio::get_associated_cancellation_slot(handler)),
          executor_(boost::asio::get_associated_executor(handler)),
          handler_(std::move(handler)) {}

    template <class OnCancel>
    void watch_cancellation(OnCancel on_cancel) {
        if (!slot_.is_connected()) return;
        slot_.assign([weak = this->weak_from_this(),
                      on_cancel = std::move(on_cancel)](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            auto self = weak.lock();
            if (!self) return;
            if (std::optional<Outcome> instead = on_cancel()) self->complete(std::move(*instead));
        });
    }

    // Never resumes the waiter inline: the operation may call its handler under a lock.
    void complete(Outcome outcome) {
        if (completed_.exchange(true, std::memory_order_acq_rel)) return;
        boost::asio::post(
            executor_, [self = this->shared_from_this(), outcome = std::move(outcome)]() mutable {
                if (self->slot_.is_connected()) self->slot_.clear();
                std::move(self->handler_)(std::move(outcome));
            });
    }

  private:
    boost::asio::cancellation_slot slot_;
    boost::asio::associated_executor_t<Handler> executor_;
    Handler handler_;
    std::atomic<bool> completed_{false};
};

}  // namespace detail

// `start` begins the operation with the handler it is given; the coroutine resumes on its own
// executor with what that handler receives. Cancelled, it resumes at once with what
// `on_cancel` gives, and an outcome that comes later is dropped; when `on_cancel` gives
// nothing, the outcome is still awaited.
template <class Outcome, class Start, class OnCancel>
boost::asio::awaitable<Outcome> await_outcome(Start start, OnCancel on_cancel) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(Outcome)>(
        [](auto handler, Start start, OnCancel on_cancel) {
            auto waiter = std::make_shared<detail::AwaitedOutcome<Outcome, decltype(handler)>>(
                std::move(handler));
            waiter->watch_cancellation(std::move(on_cancel));
            start([waiter](Outcome outcome) { waiter->complete(std::move(outcome)); });
        },
        boost::asio::use_awaitable, std::move(start), std::move(on_cancel));
}

// A command's outcome; cancelled, the coroutine resumes at once with Closed.
inline boost::asio::awaitable<Result<Json>> await_outcome(std::function<void(ReplyHandler)> start) {
    return await_outcome<Result<Json>>(
        std::move(start), [] { return std::optional<Result<Json>>(ClientError::closed()); });
}

}  // namespace korvel::control
