/*
 * Bridges reply callbacks and coroutines in both directions. `await_outcome` suspends a coroutine
 * until the function it is given delivers a reply through the handler it receives, or until the
 * coroutine's cancellation fires, whichever comes first. `start_command` runs the transport's
 * awaitable `command` as a detached coroutine on the runtime executor and passes its result to a
 * callback. `AwaitedOutcome` is the state shared by the reply path and the cancellation path, and
 * it lets only one of them resume the coroutine.
 */
#include "korvel/control/calls/call_transport.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/control/support/runtime.hpp"

namespace korvel::control {

namespace asio = boost::asio;

namespace {

using OutcomeSignature = void(Result<Json>);

// The waiter of one command, shared by the command's handler and the waiter's cancellation:
// the first of the two resumes it, on the waiter's own executor, where its cancellation slot
// is also emitted and cleared.
template <class OutcomeHandler>
class AwaitedOutcome : public std::enable_shared_from_this<AwaitedOutcome<OutcomeHandler>> {
  public:
    // The slot and the executor are read before the handler is moved into its member, since both
    // are taken from the handler itself.
    explicit AwaitedOutcome(OutcomeHandler handler)
        : slot_(asio::get_associated_cancellation_slot(handler)),
          executor_(asio::get_associated_executor(handler)),
          handler_(std::move(handler)) {}

    void watch_cancellation() {
        if (!slot_.is_connected()) return;
        // The weak pointer keeps the slot's handler from holding the waiter alive. This must run
        // after the waiter is owned by a shared_ptr, or weak_from_this is empty and a cancellation
        // would do nothing.
        slot_.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
            // A signal of type none carries no cancellation request and is ignored.
            if (type == asio::cancellation_type::none) return;
            if (auto self = weak.lock()) self->complete(ClientError::closed());
        });
    }

    void complete(Result<Json> outcome) {
        // Whichever of the reply and the cancellation calls first wins the exchange; the later
        // call returns without touching the handler.
        if (completed_.exchange(true, std::memory_order_acq_rel)) return;
        // Posting rather than calling resumes the coroutine on its own executor, never inside the
        // stack of whoever delivered the reply. The captured shared pointer keeps the waiter alive
        // until then.
        asio::post(executor_,
                   [self = this->shared_from_this(), outcome = std::move(outcome)]() mutable {
                       // The slot is cleared before resuming so that a cancellation arriving
                       // afterwards no longer reaches this waiter.
                       if (self->slot_.is_connected()) self->slot_.clear();
                       std::move(self->handler_)(std::move(outcome));
                   });
    }

  private:
    asio::cancellation_slot slot_;
    asio::associated_executor_t<OutcomeHandler> executor_;
    OutcomeHandler handler_;
    std::atomic<bool> completed_{false};
};

// The caller keeps the transport alive until the handler has run.
asio::awaitable<void> run_command(CallTransport& transport, std::optional<std::string> module,
                                  std::string verb, Json target, Json args,
                                  ReplyHandler on_outcome) {
    on_outcome(co_await transport.command(std::move(module), std::move(verb), std::move(target),
                                          std::move(args)));
}

}  // namespace

asio::awaitable<Result<Json>> await_outcome(std::function<void(ReplyHandler)> start) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, OutcomeSignature>(
        [](auto handler, std::function<void(ReplyHandler)> start) {
            auto waiter = std::make_shared<AwaitedOutcome<decltype(handler)>>(std::move(handler));
            waiter->watch_cancellation();
            // The reply handler holds the waiter, so the waiter lives as long as the operation
            // begun by `start` may still reply.
            start([waiter](Result<Json> outcome) { waiter->complete(std::move(outcome)); });
        },
        asio::use_awaitable, std::move(start));
}

void CallTransport::start_command(std::optional<std::string> module, std::string verb, Json target,
                                  Json args, ReplyHandler on_outcome) {
    // Detached: the command's result reaches the caller only through `on_outcome`.
    asio::co_spawn(runtime_executor(),
                   run_command(*this, std::move(module), std::move(verb), std::move(target),
                               std::move(args), std::move(on_outcome)),
                   asio::detached);
}

}  // namespace korvel::control
