#pragma once
// What ControlClient and ControlServer share: the state's registry, handler slot and
// once-made connection, and the Python glue around them (on_call, run or serve, close,
// `async with`, the type object). Each class adds only what differs.

#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bridge/asyncio_bridge.hpp"
#include "capi/entry.hpp"
#include "capi/object_cell.hpp"
#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "capi/shared_state_object.hpp"
#include "classes/async_context.hpp"
#include "classes/handler_slot.hpp"
#include "classes/run_dispatch.hpp"
#include "convert/arguments.hpp"
#include "convert/signature_entry.hpp"
#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/support/async_lock.hpp"

namespace korvel::control::python {

// `Connection` is what the first caller makes and every later caller shares: a connected
// client, or a bound listener.
template <class Connection>
class ConnectionState {
  public:
    // The registry of this object's calls, there from construction, so that a run can put
    // its handler in place before the first connection delivers a call.
    const std::shared_ptr<CallRegistry>& registry() const { return registry_; }
    HandlerSlot& handler_slot() { return handler_slot_; }
    RunDispatch& run_dispatch() { return run_dispatch_; }

    // The tp_traverse and tp_clear of the object, while it is this state's only owner. Of
    // what the state holds, only the handler slot holds Python objects then: the bridge of
    // the dispatch is kept only while a run is under way, whose body holds the state too.
    int traverse(visitproc visit, void* arg) const { return handler_slot_.traverse(visit, arg); }
    void clear_references() { handler_slot_.clear(); }

  protected:
    ConnectionState() : registry_(CallRegistry::create()), run_dispatch_(registry_) {}

    // The connection, made by `make` (an awaitable of PyResult<shared_ptr<Connection>>)
    // for the first caller and kept from then on; concurrent first callers wait for that
    // one. A failed make stores nothing, so the next caller makes it afresh.
    template <class Make>
    boost::asio::awaitable<PyResult<std::shared_ptr<Connection>>> ensure_once(
        Make make, std::string_view waited_for) {
        auto permit = co_await lock_.acquire();
        if (!permit)
            co_return PyError::internal_fault("the wait for " + std::string(waited_for) + " ended");
        if (connection_) co_return connection_;
        auto made = co_await make();
        if (!made) co_return std::move(made).error();
        connection_ = std::move(*made);
        co_return connection_;
    }

  private:
    const std::shared_ptr<CallRegistry> registry_;
    AsyncLock lock_;
    std::shared_ptr<Connection> connection_;  // under lock_
    HandlerSlot handler_slot_;
    RunDispatch run_dispatch_;
};

// The Python side of a class laid out for `State`, which provides `class_name`,
// `qualified_name`, `close()` (returns at once; the calling thread is attached) and
// `run(state)`, the body of run or serve.
template <class State>
struct ConnectionClass {
    static constexpr auto on_call_arguments =
        describe_arguments(State::class_name, "on_call", required("handler"));
    static constexpr auto close_arguments = describe_arguments(State::class_name, "close");
    static constexpr auto aenter_arguments = describe_arguments(State::class_name, "__aenter__");
    static constexpr auto aexit_arguments =
        describe_varargs(State::class_name, "__aexit__", "_args");

    static const std::shared_ptr<State>& state(PyObject* self) { return state_of<State>(self); }

    static PyResult<PyRef> on_call(PyObject* self, const CallArguments& arguments) {
        return register_handler(state(self)->handler_slot(), on_call_arguments, arguments);
    }

    // The handler is put in place before the body starts, on the loop running now:
    // whichever body makes the first connection, the first call it delivers finds it. It
    // stays there until the body, and every other run's, has ended.
    static PyResult<PyRef> start_run(PyObject* self) {
        auto locals = current_task_locals();
        if (!locals) return std::move(locals).error();
        const auto& current = state(self);
        auto lease =
            RunDispatch::begin(std::shared_ptr<RunDispatch>(current, &current->run_dispatch()),
                               current->handler_slot().get(), *locals);
        return spawn_awaitable(std::move(*locals), holding(std::move(lease), State::run(current)));
    }

    static PyResult<PyRef> close(PyObject* self) {
        state(self)->close();
        return PyRef();
    }

    static PyMethodDef on_call_method(std::string_view doc) {
        return method_with_arguments<on_call, on_call_arguments>(doc);
    }
    static PyMethodDef close_method(std::string_view doc) {
        return method_without_arguments<close, close_arguments>(doc);
    }
    static PyMethodDef aenter_method(std::string_view doc) {
        return method_without_arguments<enter_async_context, aenter_arguments>(doc);
    }
    static PyMethodDef aexit_method() {
        return method_with_arguments<exit_async_context<State, aexit_arguments>, aexit_arguments>();
    }

    // The type object, made on first use and kept for the process: constructed by `New`,
    // which binds `Constructor`, with `methods` and, when given, `properties`.
    template <ConstructorBody New, const auto& Constructor>
    static PyResult<PyObject*> type_object(std::string_view doc, PyMethodDef* methods,
                                           PyGetSetDef* properties = nullptr) {
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(signature_doc<Constructor>(doc))},
            {Py_tp_new, reinterpret_cast<void*>(new_trampoline<New>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(shared_state_dealloc<State>)},
            {Py_tp_traverse, reinterpret_cast<void*>(shared_state_traverse<State>)},
            {Py_tp_clear, reinterpret_cast<void*>(shared_state_clear<State>)},
            {Py_tp_methods, methods},
            // Without properties, this entry ends the list early.
            {properties != nullptr ? Py_tp_getset : 0, properties},
            {0, nullptr},
        };
        static PyType_Spec spec{State::qualified_name,
                                static_cast<int>(sizeof(SharedStateObject<State>)), 0, class_flags,
                                slots};
        static ObjectCell cell;
        return cell.get_or_init([] { return create_type_object(spec, State::class_name); });
    }
};

}  // namespace korvel::control::python
