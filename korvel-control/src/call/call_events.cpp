// A call's event stream, read one event per awaited next_event(). The reader's place in
// the call's line is taken on the calling thread when it calls, so readers are served in
// the order they asked; an event already queued completes the future there and then.

#include "bridge/lifecycle.hpp"
#include "call/call_methods.hpp"
#include "capi/object_cell.hpp"
#include "capi/shared_capsule.hpp"
#include "convert/control_error.hpp"
#include "convert/event_dict.hpp"
#include "convert/signature_entry.hpp"

namespace korvel::control::python {

namespace {

BodyOutcome event_outcome(const EventItem& item) {
    if (!item) {
        if (INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed)) return interpreter_gone_error();
        return PyRef();
    }
    auto event = event_to_dict(item->kind, item->event.payload);
    if (!event) return interpreter_gone_error();
    return std::move(*event);
}

// The event (or the end) for one reader; an event whose reader has gone back to the call.
class EventDelivery final : public Delivery {
  public:
    EventDelivery(std::shared_ptr<CallHandle> call, EventItem item)
        : call_(std::move(call)), item_(std::move(item)) {}

    void complete(PyObject* future) override { settle(future, event_outcome(item_)); }

    void discard() override { call_->give_back_event(std::move(item_)); }

  private:
    std::shared_ptr<CallHandle> call_;
    EventItem item_;
};

// A reader waits under its future's address, unique while the future waits in line.
EventTicket ticket_of(PyObject* future) {
    return reinterpret_cast<std::uintptr_t>(future);
}

ObjectCell cancelled_name;

// The future's done callback: a cancelled reader leaves the line.
PyResult<PyRef> leave_line_if_cancelled(PyObject* capsule, PyObject* future) {
    auto cancelled = call_named_method(future, cancelled_name, "cancelled");
    if (!cancelled) return std::move(cancelled).error();
    if (cancelled->get() != Py_True) return PyRef();
    if (auto call = shared_capsule_value<std::weak_ptr<CallHandle>>(capsule).lock())
        call->withdraw_event_wait(ticket_of(future));
    return PyRef();
}

PyMethodDef leave_line_method{"_leave_line_if_cancelled",
                              onearg_trampoline<leave_line_if_cancelled>, METH_O, nullptr};

// The done callback of the call's waiting readers, borrowed from the Call object. Made
// when the first reader waits: most calls are never read while their queue is empty.
PyResult<PyObject*> leave_line_callback(PyObject* self) {
    auto& object = call_object(self);
    PyObject* callback = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    callback = object.leave_line.get();
    Py_END_CRITICAL_SECTION();
    if (callback != nullptr) return callback;
    auto capsule = make_shared_capsule(std::make_shared<std::weak_ptr<CallHandle>>(object.handle));
    if (!capsule) return std::move(capsule).error();
    auto made = PyRef::steal(PyCFunction_New(&leave_line_method, capsule->get()));
    if (!made) return PyError::fetch();
    // Two first readers on two threads may both make one; the object keeps the first.
    Py_BEGIN_CRITICAL_SECTION(self);
    if (!object.leave_line) object.leave_line = std::move(made);
    callback = object.leave_line.get();
    Py_END_CRITICAL_SECTION();
    return callback;
}

PyResult<PyRef> next_event(PyObject* self) {
    const auto& call = call_handle(self);
    auto made = LoopFuture::make();
    if (!made) return std::move(made).error();
    PyRef awaitable = made->awaitable();
    // An event on its way to a reader cancelled meanwhile goes back to the queue before
    // this reader takes its place, so it keeps its turn ahead of later events.
    if (made->on_loop_thread()) made->inbox().drain();
    if (auto now = call->try_take_event()) {
        std::move(*made).settle(std::make_unique<EventDelivery>(call, std::move(*now)));
        return awaitable;
    }
    // Runs on the thread that brings the item, maybe under the registry's lock: it only
    // posts to the inbox. Like any body in flight it holds the call, so a handler that
    // keeps only the awaitable still gets the call's events; the queue's end or a cancel
    // lets go of it.
    auto waiting = std::make_shared<LoopFuture>(std::move(*made));
    const auto ticket = ticket_of(awaitable.get());
    auto taken = call->take_event_or_wait(ticket, [waiting, call](EventItem item) mutable {
        std::move(*waiting).post_streamed(
            std::make_unique<EventDelivery>(std::move(call), std::move(item)));
    });
    if (taken) {
        std::move(*waiting).settle(std::make_unique<EventDelivery>(call, std::move(*taken)));
        return awaitable;
    }
    auto added = [&]() -> PyResult<PyRef> {
        auto leave_line = leave_line_callback(self);
        if (!leave_line) return std::move(leave_line).error();
        return call_method(awaitable.get(), "add_done_callback", *leave_line);
    }();
    // Nobody could cancel this reader's place, so it is given up now.
    if (!added && call->withdraw_event_wait(ticket)) return std::move(added).error();
    return awaitable;
}

constexpr auto next_event_arguments = describe_arguments(call_class_name, "next_event");

const PyMethodDef next_event_definition =
    method_without_arguments<next_event, next_event_arguments>(
        "Await the next event for this call \u2014 a dict `{kind, payload}` or `None`.");

}  // namespace

const PyMethodDef& next_event_method() {
    return next_event_definition;
}

}  // namespace korvel::control::python
