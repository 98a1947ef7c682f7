/*
 * Connects asyncio and the runtime for the module's awaitables. start makes a LoopFuture on a
 * loop's inbox and spawns a guarded body on its own strand of the runtime executor. It wraps the
 * body's result, an internal fault or a command reply into a Delivery, which is posted to the
 * inbox and settles the future on the loop. A done callback turns the future's cancellation into a
 * terminal cancellation of the body, whose delivery is then dropped. Task locals and inboxes come
 * from the thread-local scope set by TaskLocalsScope, or from the running loop. In the other
 * direction, run_on_loop and start_task_on_loop make a task of a Python awaitable on the loop and
 * print its failure.
 */
#include "bridge/asyncio_bridge.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "bridge/lifecycle.hpp"
#include "capi/entry.hpp"
#include "capi/object_cell.hpp"
#include "capi/shared_capsule.hpp"
#include "korvel/control/support/runtime.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

namespace {

// Points at the locals of the innermost live TaskLocalsScope on this thread. It is null outside
// any scope, which LoopFuture::make reads as being on the loop's own thread.
thread_local const SharedTaskLocals* scoped_task_locals = nullptr;

// What a guarded body hands the loop: the delivery that settles its future there.
using DeferredBody = asio::awaitable<std::unique_ptr<Delivery>>;

// The body's strand and the signal that cancels it; the signal is emitted on the strand,
// since a cancellation signal is not thread-safe.
struct BodyControl {
    explicit BodyControl(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    // Written by the done callback and read by guarded before the body starts. The completion
    // handler in start also reads it and posts nothing once it is set.
    std::atomic<bool> cancelled{false};
};

// On a Python error, the error goes into `failure` and false is returned; callers check `failure`
// first.
bool truth_of_method(PyObject* object, const char* method, PyResult<bool>& failure) {
    auto result = PyRef::steal(PyObject_CallMethod(object, method, nullptr));
    if (!result) {
        failure = PyError::fetch();
        return false;
    }
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) {
        failure = PyError::fetch();
        return false;
    }
    return truth == 1;
}

// The future's done callback: a cancelled future cancels its body.
PyResult<PyRef> signal_cancellation(PyObject* capsule, PyObject* future) {
    PyResult<bool> failure = false;
    const bool cancelled = truth_of_method(future, "cancelled", failure);
    if (!failure) return std::move(failure).error();
    if (cancelled) {
        // The capsule keeps the control alive, and the lambda's copy keeps it until the emit has
        // run on the strand.
        auto control = shared_capsule_pointer<BodyControl>(capsule);
        control->cancelled.store(true, std::memory_order_release);
        asio::post(control->strand,
                   [control] { control->signal.emit(asio::cancellation_type::terminal); });
    }
    return PyRef();
}

PyMethodDef signal_cancellation_method{"_signal_cancellation",
                                       onearg_trampoline<signal_cancellation>, METH_O, nullptr};

// Anything not derived from std::exception gets a fixed message.
std::string fault_message(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unidentified internal fault";
    }
}

class OutcomeDelivery final : public Delivery {
  public:
    explicit OutcomeDelivery(BodyOutcome outcome) : outcome_(std::move(outcome)) {}
    // The outcome is moved out into settle, so a delivery completes one future.
    void complete(PyObject* future) override { settle(future, std::move(outcome_)); }

  private:
    BodyOutcome outcome_;
};

class FaultDelivery final : public Delivery {
  public:
    explicit FaultDelivery(std::string message) : message_(std::move(message)) {}
    void complete(PyObject* future) override {
        // Only the message is held until this point; the Python error is made here, when the
        // delivery completes the future.
        settle(future, PyError::internal_fault(std::move(message_)));
    }

  private:
    std::string message_;
};

// A command's outcome, made into the value by its conversion.
class ReplyDelivery final : public Delivery {
  public:
    ReplyDelivery(Result<Json> outcome, Resolve resolve)
        : outcome_(std::move(outcome)), resolve_(std::move(resolve)) {}
    // Runs resolve where the delivery completes, on the future's loop as Resolve requires, turning
    // the JSON outcome into the future's value or error.
    void complete(PyObject* future) override { settle(future, resolve_(std::move(outcome_))); }

  private:
    Result<Json> outcome_;
    Resolve resolve_;
};

// A cancellation that arrived before the body could take the signal is seen here.
DeferredBody guarded(std::shared_ptr<BodyControl> control, AsyncBody body) {
    // When cancellation is seen before the body starts, the body is never awaited and no delivery
    // is made.
    if (control->cancelled.load(std::memory_order_acquire)) co_return nullptr;
    // Drops this frame's copy; the completion handler in start still holds the control.
    control.reset();
    co_return std::make_unique<OutcomeDelivery>(co_await std::move(body));
}

DeferredBody guarded(std::shared_ptr<BodyControl> control, ReplyBody body, Resolve resolve) {
    if (control->cancelled.load(std::memory_order_acquire)) co_return nullptr;
    control.reset();
    auto outcome = co_await std::move(body);
    // A failure before a command could be sent is delivered as that error, and resolve is never
    // called.
    if (!outcome) co_return std::make_unique<OutcomeDelivery>(std::move(outcome).error());
    co_return std::make_unique<ReplyDelivery>(std::move(*outcome), std::move(resolve));
}

// Caches asyncio.get_running_loop, which is looked up once on first use.
ObjectCell get_running_loop_cell;
// Holds the method name that call_named_method uses on each future creation.
ObjectCell create_future_name;

PyResult<PyRef> create_future(PyObject* loop) {
    return call_named_method(loop, create_future_name, "create_future");
}

PyResult<PyRef> running_loop() {
    auto get_running_loop = get_running_loop_cell.get_or_init([]() -> PyResult<PyRef> {
        auto function =
            PyRef::steal(PyImport_ImportModuleAttrString("asyncio", "get_running_loop"));
        if (!function) return PyError::fetch();
        return function;
    });
    if (!get_running_loop) return std::move(get_running_loop).error();
    // asyncio raises RuntimeError when this thread runs no loop, and that error is returned.
    auto loop = PyRef::steal(PyObject_CallNoArgs(*get_running_loop));
    if (!loop) return PyError::fetch();
    return loop;
}

// `guard` makes the body to run, watching the control it is given.
template <class Guard>
PyResult<PyRef> start(std::shared_ptr<LoopInbox> inbox, Guard guard) {
    // This future is never settled in place, because its body completes on the runtime and its
    // delivery is posted.
    auto made = LoopFuture::make(std::move(inbox));
    if (!made) return std::move(made).error();
    // The caller gets its own reference, and `made` keeps another until its delivery is posted.
    PyRef future = made->awaitable();
    auto control = std::make_shared<BodyControl>(runtime_executor());
    auto capsule = make_shared_capsule(control);
    if (!capsule) return std::move(capsule).error();
    auto callback = PyRef::steal(PyCFunction_New(&signal_cancellation_method, capsule->get()));
    if (!callback) return PyError::fetch();
    auto added = call_method(future.get(), "add_done_callback", callback.get());
    if (!added) return std::move(added).error();

    auto strand = control->strand;
    auto slot = control->signal.slot();
    // Setup errors above return before the spawn, so the body runs only once the future exists
    // with its cancellation callback registered. The handler is bound to the signal's slot, so an
    // emit cancels the body at its next wait.
    asio::co_spawn(
        strand, guard(control),
        asio::bind_cancellation_slot(
            slot, [control, completed = std::move(*made)](
                      std::exception_ptr fault, std::unique_ptr<Delivery> delivery) mutable {
                // A cancelled body's outcome is never seen.
                if (control->cancelled.load(std::memory_order_acquire)) return;
                // A C++ exception escaping the body replaces any delivery with an internal fault
                // that carries its message.
                if (fault) delivery = std::make_unique<FaultDelivery>(fault_message(fault));
                if (delivery) std::move(completed).post(std::move(delivery));
            }));
    return future;
}

}  // namespace

PyResult<SharedTaskLocals> current_task_locals() {
    // Inside a TaskLocalsScope the scoped locals are shared as they are, without asking which loop
    // runs on this thread.
    if (scoped_task_locals != nullptr) return *scoped_task_locals;
    auto loop = running_loop();
    if (!loop) return std::move(loop).error();
    auto context = PyRef::steal(PyContext_CopyCurrent());
    if (!context) return PyError::fetch();
    auto inbox = LoopInbox::of(loop->get());
    return std::make_shared<const TaskLocals>(
        TaskLocals{std::move(*loop), std::move(context), std::move(inbox)});
}

PyResult<std::shared_ptr<LoopInbox>> current_loop_inbox() {
    // Avoids get_running_loop when a scope is set; the scoped inbox is returned even if no loop
    // runs on this thread.
    if (scoped_task_locals != nullptr) return (*scoped_task_locals)->inbox;
    auto loop = running_loop();
    if (!loop) return std::move(loop).error();
    return LoopInbox::of(loop->get());
}

PyResult<LoopFuture> LoopFuture::make() {
    auto inbox = current_loop_inbox();
    if (!inbox) return std::move(inbox).error();
    auto future = create_future((*inbox)->loop());
    if (!future) return std::move(future).error();
    // Without a scope, the loop came from get_running_loop, so this thread runs it and the future
    // may be settled in place. Under a scope, settling goes through the inbox.
    return LoopFuture(std::move(*future), std::move(*inbox), scoped_task_locals == nullptr);
}

PyResult<LoopFuture> LoopFuture::make(std::shared_ptr<LoopInbox> inbox) {
    auto future = create_future(inbox->loop());
    if (!future) return std::move(future).error();
    // Always marked off-thread: this overload's future is settled from elsewhere, so settle posts.
    return LoopFuture(std::move(*future), std::move(inbox), false);
}

void LoopFuture::settle(std::unique_ptr<Delivery> delivery) && {
    // Off the loop's thread, the delivery goes through the inbox instead.
    if (!on_loop_thread_) return std::move(*this).post(std::move(delivery));
    delivery->complete(future_.get());
    // Drops this object's reference once the future is settled.
    future_.reset();
}

void LoopFuture::post(std::unique_ptr<Delivery> delivery) && {
    // The reference to the future moves along with the delivery, leaving this LoopFuture empty.
    inbox_->post(std::move(future_), std::move(delivery));
}

void LoopFuture::post_streamed(std::unique_ptr<Delivery> delivery) && {
    inbox_->post_streamed(std::move(future_), std::move(delivery));
}

ReplyHandler LoopFuture::on_reply(Resolve resolve) && {
    // A handler is copyable, and the future is not.
    return [pending = std::make_shared<LoopFuture>(std::move(*this)),
            resolve = std::move(resolve)](Result<Json> outcome) mutable {
        std::move(*pending).post(
            std::make_unique<ReplyDelivery>(std::move(outcome), std::move(resolve)));
    };
}

TaskLocalsScope::TaskLocalsScope(const SharedTaskLocals& locals)
    : previous_(std::exchange(scoped_task_locals, &locals)) {}

TaskLocalsScope::~TaskLocalsScope() {
    scoped_task_locals = previous_;
}

PyResult<ContextCopyScope> ContextCopyScope::enter(PyObject* context) {
    // A copy, which nothing else can have entered.
    auto copy = PyRef::steal(PyContext_Copy(context));
    // If entering fails, the copy is released here and the thread's context stays as it was.
    if (!copy || PyContext_Enter(copy.get()) < 0) return PyError::fetch();
    return ContextCopyScope(std::move(copy));
}

ContextCopyScope::~ContextCopyScope() {
    // Only a broken pairing of enter and exit fails: Python code cannot leave a context of
    // its own entered.
    if (copy_ && PyContext_Exit(copy_.get()) < 0) PyErr_PrintEx(0);
}

namespace {

auto guarding(AsyncBody body) {
    // Adapts a plain body to the shape start expects: a callable that takes the control and
    // returns the guarded coroutine. It is mutable so the body can be moved out; start invokes it
    // once.
    return [body = std::move(body)](std::shared_ptr<BodyControl> control) mutable {
        return guarded(std::move(control), std::move(body));
    };
}

}  // namespace

PyResult<PyRef> spawn_awaitable(SharedTaskLocals locals, AsyncBody body) {
    // Only the inbox of `locals` is used, and the future is made on that inbox's loop.
    return start(locals->inbox, guarding(std::move(body)));
}

PyResult<PyRef> spawn_awaitable(AsyncBody body) {
    auto inbox = current_loop_inbox();
    if (!inbox) return std::move(inbox).error();
    return start(std::move(*inbox), guarding(std::move(body)));
}

PyResult<PyRef> spawn_awaitable(ReplyBody body, Resolve resolve) {
    auto inbox = current_loop_inbox();
    if (!inbox) return std::move(inbox).error();
    // Like guarding, with resolve carried into the reply body's guard.
    return start(std::move(*inbox), [body = std::move(body), resolve = std::move(resolve)](
                                        std::shared_ptr<BodyControl> control) mutable {
        return guarded(std::move(control), std::move(body), std::move(resolve));
    });
}

namespace {

// The interpreter's error display for a task that failed, unless it was cancelled or the
// interpreter is going away.
PyResult<PyRef> print_task_failure(PyObject*, PyObject* task) {
    // While the interpreter is going away, nothing is called or printed.
    if (INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed)) return PyRef();
    auto cancelled = PyRef::steal(PyObject_CallMethod(task, "cancelled", nullptr));
    if (!cancelled) return PyError::fetch();
    // cancelled() is checked first because exception() raises CancelledError for a cancelled task.
    if (cancelled.get() == Py_True) return PyRef();
    auto failure = PyRef::steal(PyObject_CallMethod(task, "exception", nullptr));
    if (!failure) return PyError::fetch();
    // None means the task finished without an exception.
    if (failure.get() == Py_None) return PyRef();
    // The reference is handed to the error indicator, which PyErr_PrintEx prints and clears.
    PyErr_SetRaisedException(std::move(failure).release());
    PyErr_PrintEx(0);
    return PyRef();
}

PyMethodDef print_task_failure_method{"_print_task_failure", onearg_trampoline<print_task_failure>,
                                      METH_O, nullptr};

ObjectCell ensure_future_cell;
ObjectCell print_task_failure_cell;
ObjectCell start_loop_task_cell;
ObjectCell call_soon_threadsafe_name;
ObjectCell context_keyword_cell;

// Makes the function with no self on first use and caches it in `cell`; later calls return the
// cached object.
PyResult<PyObject*> function_of(ObjectCell& cell, PyMethodDef& definition) {
    return cell.get_or_init([&]() -> PyResult<PyRef> {
        auto function = PyRef::steal(PyCFunction_New(&definition, nullptr));
        if (!function) return PyError::fetch();
        return function;
    });
}

// On the loop, in the context the task is to copy.
void start_task(PyObject* awaitable) {
    // Each step's error ends the lambda. The first failure is printed below rather than returned,
    // since this function returns nothing.
    auto started = [&]() -> PyResult<PyRef> {
        auto ensure_future = ensure_future_cell.get_or_init([]() -> PyResult<PyRef> {
            auto function =
                PyRef::steal(PyImport_ImportModuleAttrString("asyncio", "ensure_future"));
            if (!function) return PyError::fetch();
            return function;
        });
        if (!ensure_future) return std::move(ensure_future).error();
        auto task = PyRef::steal(PyObject_CallOneArg(*ensure_future, awaitable));
        if (!task) return PyError::fetch();
        auto callback = function_of(print_task_failure_cell, print_task_failure_method);
        if (!callback) return std::move(callback).error();
        return call_method(task.get(), "add_done_callback", *callback);
    }();
    if (!started) {
        std::move(started).error().restore();
        PyErr_PrintEx(0);
    }
}

// On the loop, in the captured context.
PyResult<PyRef> start_loop_task(PyObject*, PyObject* awaitable) {
    // start_task prints its own errors, so this callback returns None either way.
    start_task(awaitable);
    return PyRef();
}

PyMethodDef start_loop_task_method{"_start_loop_task", onearg_trampoline<start_loop_task>, METH_O,
                                   nullptr};

}  // namespace

PyResult<void> run_on_loop(const TaskLocals& locals, PyRef awaitable) {
    auto start = function_of(start_loop_task_cell, start_loop_task_method);
    if (!start) return std::move(start).error();
    // The method name and the keyword tuple are cached, so repeated calls build no new objects for
    // them.
    auto method = interned_name(call_soon_threadsafe_name, "call_soon_threadsafe");
    if (!method) return std::move(method).error();
    auto keywords = context_keyword_cell.get_or_init([]() -> PyResult<PyRef> {
        auto names = PyRef::steal(Py_BuildValue("(s)", "context"));
        if (!names) return PyError::fetch();
        return names;
    });
    if (!keywords) return std::move(keywords).error();
    // The receiver comes first, then two positional arguments, then the value for the one keyword
    // "context": this calls loop.call_soon_threadsafe(start, awaitable, context=locals.context).
    PyObject* arguments[] = {locals.event_loop.get(), *start, awaitable.get(),
                             locals.context.get()};
    auto scheduled = PyRef::steal(PyObject_VectorcallMethod(*method, arguments, 3, *keywords));
    if (!scheduled) return PyError::fetch();
    return {};
}

void start_task_on_loop(const TaskLocals& locals, PyRef awaitable) {
    // The task copies the entered copy again, as it would copy the captured context.
    auto context = ContextCopyScope::enter(locals.context.get());
    // A failure leaves the thread's context unchanged and starts no task; the error is printed,
    // since nothing is returned.
    if (!context) {
        std::move(context).error().restore();
        PyErr_PrintEx(0);
        return;
    }
    // The scope ends when this function returns, which restores the thread's previous context.
    start_task(awaitable.get());
}

}  // namespace korvel::control::python
