/*
 * Bridges asyncio and the runtime in both directions. spawn_awaitable makes a future on a captured
 * loop and runs a C++ body on its own strand of the runtime executor. It hands the outcome back
 * through call_soon_threadsafe, where complete_future sets the result or exception unless the
 * future is already done. A done callback on the future turns its cancellation into a terminal
 * cancellation signal for the body. run_on_loop goes the other way: it schedules a Python
 * awaitable as a task on the loop and returns a LoopTask whose outcome() receives the task's
 * result over a one-slot channel. Task locals come from a thread-local scope set by
 * TaskLocalsScope, or else from the running loop and a copy of the current context.
 */
#include "asyncio_bridge.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "entry.hpp"
#include "korvel/control/runtime.hpp"
#include "lifecycle.hpp"
#include "object_cell.hpp"
#include "shared_capsule.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

namespace {

// Points at the locals of the innermost live TaskLocalsScope on this thread; it is null outside
// any scope.
thread_local const SharedTaskLocals* scoped_task_locals = nullptr;

// The body's strand and the signal that cancels it; the signal is emitted on the strand,
// since a cancellation signal is not thread-safe.
struct BodyControl {
    explicit BodyControl(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    // Written by the future's done callback and read by guarded and complete. Once it is true,
    // complete drops the body's outcome, and guarded skips a body that has not started yet.
    std::atomic<bool> cancelled{false};
};

struct Completion {
    SharedTaskLocals locals;
    PyRef future;
    std::shared_ptr<BodyControl> control;
};

// Calls `method` with no arguments and returns its truth. On any Python error the error goes into
// `failure` and false is returned, so a caller must check `failure` before it trusts a false
// result.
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
    // Starts as a success holding false, and turns into an error only if truth_of_method fetched
    // one.
    PyResult<bool> failure = false;
    const bool cancelled = truth_of_method(future, "cancelled", failure);
    if (!failure) return std::move(failure).error();
    if (cancelled) {
        // The capsule, which is the callback's self, keeps the BodyControl alive. The lambda's
        // copy keeps it alive until the posted emit has run on the strand.
        auto control = shared_capsule_pointer<BodyControl>(capsule);
        control->cancelled.store(true, std::memory_order_release);
        asio::post(control->strand,
                   [control] { control->signal.emit(asio::cancellation_type::terminal); });
    }
    return PyRef();
}

PyMethodDef signal_cancellation_method{"_signal_cancellation",
                                       onearg_trampoline<signal_cancellation>, METH_O, nullptr};

// Scheduled on the loop: (future, succeeded, value). A future that is done already (it
// was cancelled meanwhile) is left alone.
PyResult<PyRef> complete_future(PyObject*, const CallArguments& arguments) {
    const auto positional = arguments.positional();
    if (positional.size() != 3)
        return PyError::internal_fault("future completion takes 3 arguments");
    PyResult<bool> failure = false;
    const bool done = truth_of_method(positional[0], "done", failure);
    if (!failure) return std::move(failure).error();
    // A future that the awaiting side cancelled before this ran would raise InvalidStateError on
    // set_result, so it is skipped.
    if (done) return PyRef();
    // Only the identity Py_True selects set_result; complete passes exactly Py_True or Py_False.
    const char* method = positional[1] == Py_True ? "set_result" : "set_exception";
    auto set = call_method(positional[0], method, positional[2]);
    if (!set) return std::move(set).error();
    return PyRef();
}

PyMethodDef complete_future_method{"_complete_future",
                                   as_method_table_entry(fastcall_trampoline<complete_future>),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

// Caches the _complete_future function object, which is made on first use and then shared by every
// completion.
ObjectCell complete_future_cell;

// Turns a captured C++ exception into text; anything not derived from std::exception gets a fixed
// message.
std::string fault_message(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unidentified internal fault";
    }
}

// A loop closed meanwhile (its application is exiting) has no one left to tell.
void report_unless_loop_closed(PyObject* loop) {
    PyResult<bool> failure = false;
    // The failed call_soon_threadsafe left an error set. It is taken aside so that the is_closed
    // call starts clean, and it can be put back afterwards.
    auto pending = PyError::fetch();
    const bool closed = truth_of_method(loop, "is_closed", failure);
    // A failure of is_closed itself leaves closed false, so the original error is still printed.
    if (closed) return;
    std::move(pending).restore();
    PyErr_PrintEx(0);
}

// On the body's strand once it has finished.
void complete(Completion& completion, std::exception_ptr fault, BodyOutcome outcome) {
    // The returned flag is discarded. The future, locals and outcome are moved into the lambda's
    // own variables, so their Python references are dropped inside it on every return, the
    // cancelled one included.
    static_cast<void>(attach_while_initialized([&] {
        PyRef future = std::move(completion.future);
        SharedTaskLocals locals = std::move(completion.locals);
        BodyOutcome finished = std::move(outcome);
        // A cancelled future takes no value, so the body's outcome is dropped here.
        if (completion.control->cancelled.load(std::memory_order_acquire)) return false;
        bool succeeded = false;
        PyRef value;
        if (fault) {
            // A C++ exception escaping the body becomes an internal-fault exception, and an empty
            // PyRef from a successful body is reported as None.
            value = PyError::internal_fault(fault_message(fault)).into_exception();
        } else if (finished) {
            succeeded = true;
            value = *finished ? std::move(*finished) : PyRef::none();
        } else {
            value = std::move(finished).error().into_exception();
        }
        auto function = complete_future_cell.get_or_init(
            [] { return PyRef::steal(PyCFunction_New(&complete_future_method, nullptr)); });
        if (!function) {
            std::move(function).error().restore();
            PyErr_PrintEx(0);
            return false;
        }
        // For example, a body returning 42 gives loop.call_soon_threadsafe(_complete_future,
        // future, True, 42), and complete_future then calls future.set_result(42) on the loop's
        // thread.
        auto scheduled = PyRef::steal(
            PyObject_CallMethod(locals->event_loop.get(), "call_soon_threadsafe", "OOOO", *function,
                                future.get(), succeeded ? Py_True : Py_False, value.get()));
        // Scheduling fails once the loop is closed; that case is dropped silently, and any other
        // failure is printed.
        if (!scheduled) report_unless_loop_closed(locals->event_loop.get());
        return true;
    }));
}

// A cancellation that arrived before the body could take the signal is seen here.
AsyncBody guarded(std::shared_ptr<BodyControl> control, AsyncBody body) {
    // If cancellation was flagged before the strand ran this coroutine, the body is never awaited.
    // The empty outcome is then dropped in complete, since the flag is set.
    if (control->cancelled.load(std::memory_order_acquire)) co_return BodyOutcome(PyRef());
    // Drops this coroutine's reference; the Completion still holds the control for complete.
    control.reset();
    co_return co_await std::move(body);
}

}  // namespace

// A live TaskLocalsScope comes first. Otherwise asyncio.get_running_loop raises RuntimeError when
// no loop runs on this thread, and that error is returned.
PyResult<SharedTaskLocals> current_task_locals() {
    if (scoped_task_locals != nullptr) return *scoped_task_locals;
    auto get_running_loop =
        PyRef::steal(PyImport_ImportModuleAttrString("asyncio", "get_running_loop"));
    if (!get_running_loop) return PyError::fetch();
    auto loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop.get()));
    if (!loop) return PyError::fetch();
    auto context = PyRef::steal(PyContext_CopyCurrent());
    if (!context) return PyError::fetch();
    return std::make_shared<const TaskLocals>(TaskLocals{std::move(loop), std::move(context)});
}

// Saves the previous pointer, so nested scopes restore each other in reverse order. Only the
// address of `locals` is kept, so the caller's shared pointer must outlive the scope.
TaskLocalsScope::TaskLocalsScope(const SharedTaskLocals& locals)
    : previous_(std::exchange(scoped_task_locals, &locals)) {}

TaskLocalsScope::~TaskLocalsScope() {
    scoped_task_locals = previous_;
}

// Every setup step that fails returns before co_spawn, so a returned error means the body never
// runs.
PyResult<PyRef> spawn_awaitable(SharedTaskLocals locals, AsyncBody body) {
    auto future =
        PyRef::steal(PyObject_CallMethod(locals->event_loop.get(), "create_future", nullptr));
    if (!future) return PyError::fetch();
    auto control = std::make_shared<BodyControl>(runtime_executor());
    // The capsule becomes the callback's self, which ties the BodyControl's lifetime to the
    // callback object.
    auto capsule = make_shared_capsule(control);
    if (!capsule) return std::move(capsule).error();
    auto callback = PyRef::steal(PyCFunction_New(&signal_cancellation_method, capsule->get()));
    if (!callback) return PyError::fetch();
    auto added = call_method(future.get(), "add_done_callback", callback.get());
    if (!added) return std::move(added).error();

    // Completion takes its own reference to the future, so the one returned to the caller stays
    // valid.
    auto completion =
        std::make_shared<Completion>(Completion{std::move(locals), future.clone(), control});
    auto strand = control->strand;
    auto slot = control->signal.slot();
    // The signal's slot is bound to the completion handler, so emitting the signal cancels the
    // body at its next cancellable wait; the handler runs on the strand.
    asio::co_spawn(strand, guarded(control, std::move(body)),
                   asio::bind_cancellation_slot(
                       slot, [completion](std::exception_ptr fault, BodyOutcome outcome) {
                           complete(*completion, fault, std::move(outcome));
                       }));
    return future;
}

PyResult<PyRef> spawn_awaitable(AsyncBody body) {
    auto locals = current_task_locals();
    if (!locals) return std::move(locals).error();
    return spawn_awaitable(std::move(*locals), std::move(body));
}

struct LoopTask::Slot {
    // A capacity of one lets the single outcome be stored with try_send even before the runtime
    // side is receiving.
    explicit Slot(asio::any_io_executor executor) : channel(executor, 1) {}

    asio::experimental::concurrent_channel<void(boost::system::error_code, BodyOutcome)> channel;
};

namespace {

// Held by the callables on the loop's side; the last of them to go without having sent
// closes the channel, which tells the runtime side that no outcome will come.
class OutcomeSender {
  public:
    // Shared through a capsule by start_loop_task and the report callback it registers, so it
    // lives as long as the last of them.
    explicit OutcomeSender(std::shared_ptr<LoopTask::Slot> slot) : slot_(std::move(slot)) {}
    ~OutcomeSender() {
        // Closing makes a pending or later async_receive fail, which outcome() turns into nullopt.
        if (!sent_.load(std::memory_order_acquire)) slot_->channel.close();
    }
    OutcomeSender(const OutcomeSender&) = delete;
    OutcomeSender& operator=(const OutcomeSender&) = delete;

    void send(BodyOutcome outcome) {
        // Only the first send is delivered; any later one returns at once.
        if (sent_.exchange(true, std::memory_order_acq_rel)) return;
        // This is the only send that reaches the channel, so its one-slot buffer is free and
        // try_send succeeds.
        static_cast<void>(slot_->channel.try_send(boost::system::error_code{}, std::move(outcome)));
    }

  private:
    std::shared_ptr<LoopTask::Slot> slot_;
    std::atomic<bool> sent_{false};
};

PyResult<PyRef> report_task_outcome(PyObject* capsule, PyObject* task) {
    // result() raises for a failed task and raises CancelledError for a cancelled one; either
    // error is fetched and sent as the outcome.
    auto result = PyRef::steal(PyObject_CallMethod(task, "result", nullptr));
    auto& sender = shared_capsule_value<OutcomeSender>(capsule);
    if (result)
        sender.send(BodyOutcome(std::move(result)));
    else
        sender.send(BodyOutcome(PyError::fetch()));
    return PyRef();
}

PyMethodDef report_task_outcome_method{"_report_task_outcome",
                                       onearg_trampoline<report_task_outcome>, METH_O, nullptr};

// On the loop, in the captured context.
PyResult<PyRef> start_loop_task(PyObject* capsule, PyObject* awaitable) {
    auto started = [&]() -> PyResult<PyRef> {
        auto ensure_future =
            PyRef::steal(PyImport_ImportModuleAttrString("asyncio", "ensure_future"));
        if (!ensure_future) return PyError::fetch();
        auto task = PyRef::steal(PyObject_CallOneArg(ensure_future.get(), awaitable));
        if (!task) return PyError::fetch();
        auto callback = PyRef::steal(PyCFunction_New(&report_task_outcome_method, capsule));
        if (!callback) return PyError::fetch();
        return call_method(task.get(), "add_done_callback", callback.get());
    }();
    // A failure to create the task or to register its callback is sent as the outcome at once. The
    // runtime side then does not wait for a callback that will never run.
    if (!started) shared_capsule_value<OutcomeSender>(capsule).send(std::move(started).error());
    return PyRef();
}

PyMethodDef start_loop_task_method{"_start_loop_task", onearg_trampoline<start_loop_task>, METH_O,
                                   nullptr};

}  // namespace

asio::awaitable<std::optional<BodyOutcome>> LoopTask::outcome() {
    // A local copy keeps the channel alive across the suspension, even if this LoopTask is moved
    // from meanwhile.
    auto slot = slot_;
    auto [error, outcome] =
        co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    // An error means the channel was closed without an outcome.
    if (error) co_return std::nullopt;
    co_return std::optional<BodyOutcome>(std::move(outcome));
}

PyResult<LoopTask> run_on_loop(const TaskLocals& locals, PyRef awaitable) {
    auto slot = std::make_shared<LoopTask::Slot>(runtime_executor());
    // The capsule owns the only OutcomeSender. When every callable holding the capsule is gone
    // without a send, the channel closes.
    auto capsule = make_shared_capsule(std::make_shared<OutcomeSender>(slot));
    if (!capsule) return std::move(capsule).error();
    auto start = PyRef::steal(PyCFunction_New(&start_loop_task_method, capsule->get()));
    if (!start) return PyError::fetch();
    auto method = PyRef::steal(PyUnicode_FromString("call_soon_threadsafe"));
    auto keywords = PyRef::steal(Py_BuildValue("(s)", "context"));
    if (!method || !keywords) return PyError::fetch();
    // The vectorcall method layout puts the receiver first, then the positional arguments, then
    // the keyword values. With 3 leading slots and the keyword name "context", this is
    // loop.call_soon_threadsafe(start, awaitable, context=locals.context).
    PyObject* arguments[] = {locals.event_loop.get(), start.get(), awaitable.get(),
                             locals.context.get()};
    auto scheduled =
        PyRef::steal(PyObject_VectorcallMethod(method.get(), arguments, 3, keywords.get()));
    if (!scheduled) return PyError::fetch();
    return LoopTask(std::move(slot));
}

}  // namespace korvel::control::python
