#pragma once
// The bridge between asyncio and the runtime: the awaitable half of every async method,
// and Python awaitables run on a captured loop and awaited from the runtime.

#include <Python.h>

#include <functional>
#include <memory>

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

// A new future of the calling thread's loop, and how it is completed from elsewhere.
struct LoopFuture {
    PyRef future;
    std::shared_ptr<LoopInbox> inbox;
    // The calling thread runs the loop, so it may settle the future itself.
    bool on_loop_thread = false;

    // Settles the future with `delivery`: at once on the loop's thread, else through the
    // inbox. Returns the future.
    PyRef deliver(std::unique_ptr<Delivery> delivery) &&;
};
PyResult<LoopFuture> make_loop_future();

// Turns a command's outcome into the value of its awaitable. Callable on any thread; it
// attaches when it makes Python objects.
using Resolve = std::function<BodyOutcome(Result<Json> outcome)>;

// A new future of the calling thread's loop, and the handler that settles it with a
// command's outcome. The handler runs on whichever thread brings the outcome and only posts
// to the loop's inbox; `resolve` makes the value there, in the loop's drain.
struct ReplyFuture {
    PyRef future;
    ReplyHandler on_outcome;
};
PyResult<ReplyFuture> make_reply_future(Resolve resolve);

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

// Makes a future on the loop of `locals`, starts `body` on the runtime at once (it runs
// whether or not the future is awaited) and completes the future with the body's outcome.
// Cancelling the future cancels the body at its next wait; its outcome is then dropped.
PyResult<PyRef> spawn_awaitable(SharedTaskLocals locals, AsyncBody body);
// The same on the calling thread's task locals.
PyResult<PyRef> spawn_awaitable(AsyncBody body);

// Schedules `awaitable` on the loop of `locals`, in its context, through
// call_soon_threadsafe: there it becomes a task with asyncio.ensure_future, and a failure
// of that task (a cancellation aside) is printed there, since nobody awaits it. Nothing on
// the runtime waits for it. Attached threads only; a failure of the hand-over is returned.
PyResult<void> run_on_loop(const TaskLocals& locals, PyRef awaitable);
// The same at once, on the loop's own thread while it runs; a failure to start the task is
// printed as well.
void start_task_on_loop(const TaskLocals& locals, PyRef awaitable);

}  // namespace korvel::control::python
