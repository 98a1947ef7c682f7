#pragma once
// The bridge between asyncio and the runtime: the awaitable half of every async method,
// and Python awaitables run on a captured loop and awaited from the runtime.

#include <Python.h>

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bridge/loop_inbox.hpp"
#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/command.hpp"

namespace korvel::control::python {

// The event loop and the contextvars context that an awaitable belongs to, and the
// inbox through which completions reach that loop.
struct TaskLocals {
    PyRef event_loop;
    PyRef context;
    std::shared_ptr<LoopInbox> inbox;
};
using SharedTaskLocals = std::shared_ptr<const TaskLocals>;

// What an asynchronous body resolves to: a Python object (empty for None) or an error.
using BodyOutcome = PyResult<PyRef>;
using AsyncBody = boost::asio::awaitable<BodyOutcome>;

// The task locals for an awaitable made on the calling thread: those of the handler
// dispatch that runs on it, otherwise the running loop and a copy of the current context.
// Without a running loop: asyncio's RuntimeError.
PyResult<SharedTaskLocals> current_task_locals();

// The inbox of the loop that an awaitable made on the calling thread belongs to: that of
// the handler dispatch running on it, otherwise the running loop's.
PyResult<std::shared_ptr<LoopInbox>> current_loop_inbox();

// What a command's outcome becomes as the value of its awaitable. Runs on the awaitable's
// loop, attached, in the drain that settles it.
using Resolve = std::function<BodyOutcome(Result<Json> outcome)>;

// One awaitable the module hands out: a future of one loop, and the inbox through which
// its outcome reaches that loop. It is settled once, on the loop, by the delivery it is
// given, which makes the value there: in place when it is settled on the loop's own
// thread, otherwise in the loop's next drain.
class LoopFuture {
  public:
    // A new future of the loop that an awaitable made on the calling thread belongs to.
    static PyResult<LoopFuture> make();
    // A new future of the loop of `inbox`, settled from elsewhere.
    static PyResult<LoopFuture> make(std::shared_ptr<LoopInbox> inbox);

    LoopFuture(LoopFuture&&) noexcept = default;
    LoopFuture& operator=(LoopFuture&&) noexcept = default;

    // A new reference to the future, for the caller to await. Attached.
    PyRef awaitable() const { return future_.clone(); }
    PyObject* get() const { return future_.get(); }
    LoopInbox& inbox() const { return *inbox_; }
    // The calling thread runs the loop, so it may settle the future in place.
    bool on_loop_thread() const { return on_loop_thread_; }

    // In place on the loop's thread, else through the inbox.
    void settle(std::unique_ptr<Delivery> delivery) &&;
    // Through the inbox, from any thread and under any lock.
    void post(std::unique_ptr<Delivery> delivery) &&;
    // The same for one of a lane's stream of items, which wakes the loop once the lane has
    // handled the frames at hand.
    void post_streamed(std::unique_ptr<Delivery> delivery) &&;

    // The handler that settles this future with what `resolve` makes of a command's
    // outcome. It runs on whichever thread brings the outcome and only posts to the inbox.
    ReplyHandler on_reply(Resolve resolve) &&;

  private:
    LoopFuture(PyRef future, std::shared_ptr<LoopInbox> inbox, bool on_loop_thread)
        : future_(std::move(future)), inbox_(std::move(inbox)), on_loop_thread_(on_loop_thread) {}

    PyRef future_;
    std::shared_ptr<LoopInbox> inbox_;
    bool on_loop_thread_ = false;
};

// Makes `locals` the calling thread's task locals while it lives. Synchronous scopes only:
// never held across a co_await.
class TaskLocalsScope {
  public:
    explicit TaskLocalsScope(const SharedTaskLocals& locals);
    ~TaskLocalsScope();
    TaskLocalsScope(const TaskLocalsScope&) = delete;
    TaskLocalsScope& operator=(const TaskLocalsScope&) = delete;

  private:
    const SharedTaskLocals* previous_;
};

// Makes a fresh copy of a context the calling thread's current context while it lives, as
// a task or asyncio.to_thread does with the context it is given: what the code run inside
// sets is seen by nothing outside. Attached, synchronous scopes only.
class ContextCopyScope {
  public:
    // Fails when the copy cannot be made or entered; the thread's context is then unchanged.
    static PyResult<ContextCopyScope> enter(PyObject* context);
    ContextCopyScope(ContextCopyScope&&) noexcept = default;
    ContextCopyScope& operator=(ContextCopyScope&&) = delete;
    ~ContextCopyScope();

  private:
    explicit ContextCopyScope(PyRef copy) : copy_(std::move(copy)) {}

    PyRef copy_;
};

// Makes a future on the loop of `locals`, starts `body` on the runtime at once (it runs
// whether or not the future is awaited) and completes the future with the body's outcome.
// Cancelling the future cancels the body at its next wait; its outcome is then dropped.
PyResult<PyRef> spawn_awaitable(SharedTaskLocals locals, AsyncBody body);
// The same on the calling thread's task locals.
PyResult<PyRef> spawn_awaitable(AsyncBody body);

// A body that ends with a command's outcome, or with a failure before it could send one.
using ReplyBody = boost::asio::awaitable<PyResult<Result<Json>>>;
// spawn_awaitable on the calling thread's task locals, for a body whose outcome `resolve`
// makes into the value on the loop, as a command's reply is.
PyResult<PyRef> spawn_awaitable(ReplyBody body, Resolve resolve);

// Schedules `awaitable` on the loop of `locals`, in its context, through
// call_soon_threadsafe: there it becomes a task with asyncio.ensure_future, and a failure
// of that task (a cancellation aside) is printed there, since nobody awaits it. Nothing on
// the runtime waits for it. Attached threads only; a failure of the hand-over is returned.
PyResult<void> run_on_loop(const TaskLocals& locals, PyRef awaitable);
// The same at once, on the loop's own thread while it runs; a failure to start the task is
// printed as well.
void start_task_on_loop(const TaskLocals& locals, PyRef awaitable);

}  // namespace korvel::control::python
