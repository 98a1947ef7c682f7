// A call's event stream, read one event per awaited next_event().

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "call_methods.hpp"
#include "control_error.hpp"
#include "event_dict.hpp"
#include "lifecycle.hpp"

namespace korvel::control::python {

namespace {

AsyncBody next_event_body(std::shared_ptr<CallHandle> call, ReaderLine::Place place) {
    std::optional<QueuedEvent> item;
    try {
        co_await place.turn();
        item = co_await call->next_event();
    } catch (const boost::system::system_error& failure) {
        // Cancelled while waiting: the outcome is never seen, and the item stays queued.
        if (failure.code() != boost::asio::error::operation_aborted) throw;
        co_return PyRef();
    }
    place.leave();
    if (!item) {
        if (!attach_if_running([] { return true; })) co_return interpreter_gone_error();
        co_return PyRef();
    }
    auto event = event_to_dict(item->kind, item->payload);
    if (!event) co_return interpreter_gone_error();
    co_return std::move(*event);
}

// The place in line is taken here, on the calling thread, so that readers are served in
// the order they called, whichever of their bodies starts first.
PyResult<PyRef> next_event(PyObject* self) {
    auto& object = call_object(self);
    return spawn_awaitable(next_event_body(object.handle, object.readers->join()));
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
