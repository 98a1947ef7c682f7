// A call's event stream, read one event per awaited next_event(). The reader's place in
// the call's line is taken on the calling thread when it calls, so readers are served in
// the order they asked; an event already queued completes the future there and then.

#include "call_methods.hpp"
#include "control_error.hpp"
#include "event_dict.hpp"
#include "lifecycle.hpp"
#include "shared_capsule.hpp"

namespace korvel::control::python {

namespace {

BodyOutcome event_outcome(const std::optional<QueuedEvent>& item) {
    if (!item) {
        if (INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed)) return interpreter_gone_error();
        return PyRef();
    }
    auto event = event_to_dict(item->kind, item->payload);
    if (!event) return interpreter_gone_error();
    return std::move(*event);
}

// The event (or the end) for one reader; an event whose reader has gone back to the call.
class EventDelivery final : public Delivery {
  public:
    EventDelivery(std::weak_ptr<CallHandle> call, std::optional<QueuedEvent> item)
        : call_(std::move(call)), item_(std::move(item)) {}

    void complete(PyObject* future) override { settle(future, event_outcome(item_)); }

    void discard() override {
        if (!item_) return;
        if (auto call = call_.lock()) call->give_back_event(std::move(*item_));
    }

  private:
    std::weak_ptr<CallHandle> call_;
    std::optional<QueuedEvent> item_;
};

// A reader waiting in line: the future its item completes, and the inbox that takes it.
struct WaitingReader {
    PyRef future;
    std::shared_ptr<LoopInbox> inbox;
    std::weak_ptr<CallHandle> call;
};

// The future's done callback: a cancelled reader leaves the line.
struct PlaceInLine {
    std::weak_ptr<CallHandle> call;
    EventTicket ticket;
};

PyResult<PyRef> leave_line_if_cancelled(PyObject* capsule, PyObject* future) {
    auto cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return PyError::fetch();
    if (cancelled.get() != Py_True) return PyRef();
    const auto& place = shared_capsule_value<PlaceInLine>(capsule);
    if (auto call = place.call.lock()) call->withdraw_event_wait(place.ticket);
    return PyRef();
}

PyMethodDef leave_line_method{"_leave_line_if_cancelled",
                              onearg_trampoline<leave_line_if_cancelled>, METH_O, nullptr};

PyResult<void> leave_line_on_cancel(PyObject* future, std::weak_ptr<CallHandle> call,
                                    EventTicket ticket) {
    auto capsule =
        make_shared_capsule(std::make_shared<PlaceInLine>(PlaceInLine{std::move(call), ticket}));
    if (!capsule) return std::move(capsule).error();
    auto callback = PyRef::steal(PyCFunction_New(&leave_line_method, capsule->get()));
    if (!callback) return PyError::fetch();
    auto added = call_method(future, "add_done_callback", callback.get());
    if (!added) return std::move(added).error();
    return {};
}

PyResult<PyRef> next_event(PyObject* self) {
    const auto& call = call_handle(self);
    auto made = make_loop_future();
    if (!made) return std::move(made).error();
    // An event on its way to a reader cancelled meanwhile goes back to the queue before
    // this reader takes its place, so it keeps its turn ahead of later events.
    if (made->on_loop_thread) made->inbox->drain();
    auto waiting = std::make_shared<WaitingReader>();
    waiting->future = made->future.clone();
    waiting->inbox = made->inbox;
    waiting->call = call;
    // Runs on the thread that brings the item, maybe under the registry's lock: it only
    // posts to the inbox.
    auto taken = call->take_event_or_wait([waiting](std::optional<QueuedEvent> item) {
        waiting->inbox->post(std::move(waiting->future),
                             std::make_unique<EventDelivery>(waiting->call, std::move(item)));
    });
    if (auto* now = std::get_if<std::optional<QueuedEvent>>(&taken)) {
        waiting->future = PyRef();
        return std::move(*made).deliver(std::make_unique<EventDelivery>(call, std::move(*now)));
    }
    auto left = leave_line_on_cancel(made->future.get(), call, std::get<EventTicket>(taken));
    if (!left) {
        // Nobody could cancel this reader's place, so it is given up now.
        if (!call->withdraw_event_wait(std::get<EventTicket>(taken)))
            return std::move(made->future);
        return std::move(left).error();
    }
    return std::move(made->future);
}

const PyMethodDef next_event_definition = method_without_arguments<next_event>(
    "next_event",
    "next_event($self)\n--\n\n"
    "Await the next event for this call \u2014 a dict `{kind, payload}` or `None`.");

}  // namespace

const PyMethodDef& next_event_method() {
    return next_event_definition;
}

}  // namespace korvel::control::python
