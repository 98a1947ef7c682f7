#include "bridge/handler_dispatch.hpp"

#include <optional>
#include <utility>

#include "bridge/handler_threads.hpp"
#include "bridge/lifecycle.hpp"
#include "bridge/loop_reads.hpp"
#include "call/call.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

namespace {

// Attached: the code flags say so, whatever the function's result would look like.
bool is_coroutine_function(PyObject* handler) {
    PyObject* function = PyMethod_Check(handler) ? PyMethod_Function(handler) : handler;
    if (!PyFunction_Check(function)) return false;
    auto flags = PyRef::steal(PyObject_GetAttrString(PyFunction_GetCode(function), "co_flags"));
    const long value = flags ? PyLong_AsLong(flags.get()) : -1;
    if (value == -1) {
        PyErr_Clear();
        return false;
    }
    return (value & CO_COROUTINE) != 0;
}

// Attached: the handler's result, given a new Call around `call`.
PyResult<PyRef> call_with_new_call(const PyRef& handler, std::shared_ptr<CallHandle> call) {
    auto object = new_call_object(std::move(call));
    if (!object) return std::move(object).error();
    auto result = PyRef::steal(PyObject_CallOneArg(handler.get(), object->get()));
    if (!result) return PyError::fetch();
    return result;
}

// Attached. The handler runs on this handler thread, in a fresh copy of the captured
// context; its result, when awaitable, is handed to the captured loop, which reports the
// task's own failure. What is returned is the failure of the call itself, or of entering
// the copy, in which case the handler is not called.
std::optional<PyError> invoke_handler(const PyRef& handler, const SharedTaskLocals& locals,
                                      std::shared_ptr<CallHandle> call) {
    // The thread's own context would show the handler none of the run's variables, and
    // each call's changes to the next call on the same thread.
    auto context = ContextCopyScope::enter(locals->context.get());
    if (!context) return std::move(context).error();
    // A plain function handler that calls the Call's methods makes awaitables of the
    // captured loop, since this thread has no running loop of its own.
    TaskLocalsScope scope(locals);
    auto called = call_with_new_call(handler, std::move(call));
    if (!called) return std::move(called).error();
    PyRef result = std::move(*called);
    const int awaitable = PyObject_HasAttrStringWithError(result.get(), "__await__");
    if (awaitable < 0) return PyError::fetch();
    if (awaitable == 0) return std::nullopt;
    auto scheduled = run_on_loop(*locals, std::move(result));
    if (!scheduled) return std::move(scheduled).error();
    return std::nullopt;
}

// Attached: the interpreter's error display, unless the handler was cancelled.
void print_handler_failure(PyError failure) {
    auto cancelled = PyRef::steal(PyImport_ImportModuleAttrString("asyncio", "CancelledError"));
    if (!cancelled) {
        PyErr_Clear();
    } else if (failure.matches(cancelled.get())) {
        return;
    }
    std::move(failure).restore();
    PyErr_PrintEx(0);
}

// Attached.
bool loop_is_open(const SharedTaskLocals& locals) {
    auto closed = PyRef::steal(PyObject_CallMethod(locals->event_loop.get(), "is_closed", nullptr));
    if (!closed) {
        PyErr_Clear();
        return false;
    }
    return closed.get() == Py_False;
}

// On a handler thread: the handler's own code may block there.
void run_handler_body(const PyRef& handler, const SharedTaskLocals& locals,
                      std::shared_ptr<CallHandle> call) {
    static_cast<void>(attach_if_running([&] {
        // A call for a loop that is gone is dropped silently: no Call is made for it.
        if (!loop_is_open(locals)) return false;
        auto failure = invoke_handler(handler, locals, std::move(call));
        if (failure) print_handler_failure(std::move(*failure));
        return true;
    }));
}

}  // namespace

// In the loop's drain: what a handler thread does for any other handler, done there.
class PyCallHandler::LoopStart final : public Delivery {
  public:
    LoopStart(std::shared_ptr<const PyCallHandler> handler, std::shared_ptr<CallHandle> call)
        : handler_(std::move(handler)), call_(std::move(call)) {}

    void complete(PyObject*) override {
        if (INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed)) return;
        auto coroutine = call_with_new_call(handler_->handler_, std::move(call_));
        if (!coroutine) return print_handler_failure(std::move(coroutine).error());
        start_task_on_loop(*handler_->locals_, std::move(*coroutine));
    }

  private:
    std::shared_ptr<const PyCallHandler> handler_;
    std::shared_ptr<CallHandle> call_;
};

PyCallHandler::PyCallHandler(PyRef handler, SharedTaskLocals locals)
    : handler_(std::move(handler)),
      locals_(std::move(locals)),
      makes_coroutine_(is_coroutine_function(handler_.get())),
      loop_reads_(locals_ ? LoopReads::of(locals_->inbox) : nullptr) {}

void PyCallHandler::start_without_runtime(std::shared_ptr<CallHandle> call) {
    if (makes_coroutine_) {
        locals_->inbox->post_streamed_work(
            std::make_unique<LoopStart>(shared_from_this(), std::move(call)));
        return;
    }
    HandlerThreads::instance().run([self = shared_from_this(), call = std::move(call)]() mutable {
        run_handler_body(self->handler_, self->locals_, std::move(call));
    });
}

asio::awaitable<Result<void>> PyCallHandler::on_call(std::shared_ptr<CallHandle> call) {
    start_without_runtime(std::move(call));
    co_return Result<void>();
}

}  // namespace korvel::control::python
