/*
 * Exercises the bridge that turns C++ coroutine bodies into Python awaitables and hands Python
 * awaitables to an event loop. Each AsyncBody is started through spawn_awaitable from a small
 * function exposed to the embedded interpreter by the trampolines. Python code in the tests drives
 * it with asyncio and reads back the outcome. The bodies report through one shared Probe, which
 * SetUp replaces and TearDown releases; its ended promise lets a test wait until a body's frame is
 * gone after Python has finished. Other tests pass captured TaskLocals to relay or run_on_loop to
 * check loop, context, closed-loop and error-printing behaviour.
 */
#include "bridge/asyncio_bridge.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/lifecycle.hpp"
#include "capi/entry.hpp"
#include "convert/control_error.hpp"
#include "convert/json_conversion.hpp"
#include "embedded_python.hpp"
#include "korvel/control/support/runtime.hpp"

namespace korvel::control::python {
namespace {

namespace asio = boost::asio;
using testing::bind_name;
using testing::define_function;
using testing::describe_current_exception;
using testing::evaluate;
using testing::evaluate_truth;
using testing::run;
using testing::wait_detached;

// What a test body reports about its own run.
struct Probe {
    // Set on the body's first step, so Python can spin until the body is known to be running.
    std::atomic<bool> started{false};
    // Set only after the step past the timer, so it stays false when cancellation ends the body at
    // that step.
    std::atomic<bool> reached_end{false};
    // The timer's result, read back to tell a cancelled wait, operation_aborted, from a finished
    // one.
    boost::system::error_code wait_error;
    // Fulfilled by EndMark when a body's frame is destroyed, so a test can wait for a body that
    // outlives the Python code that started it.
    std::promise<void> ended;
};

// Global because the exposed functions receive no C++ state; each body takes its own copy of the
// pointer.
std::shared_ptr<Probe> probe;

struct EndMark {
    std::shared_ptr<Probe> probe;
    // Runs whether the body returns, throws or is destroyed mid-wait. A second set_value on one
    // promise would throw, so each body makes only one EndMark.
    ~EndMark() { probe->ended.set_value(); }
};

// Waits a minute unless cancelled, then would take one more step.
AsyncBody waiting_body(std::shared_ptr<Probe> watched) {
    // Declared first, so it is destroyed after the timer and every other local.
    EndMark end{watched};
    watched->started = true;
    // The minute is never meant to pass: the cancelling test cancels long before.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
    // as_tuple turns a failed wait into a value instead of an exception, so the body can record
    // operation_aborted and go on.
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    watched->wait_error = error;
    // One more suspension point; when cancelled, the body is expected to stop here and never set
    // reached_end.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    watched->reached_end = true;
    co_return BodyOutcome(PyRef());
}

AsyncBody marking_body(std::shared_ptr<Probe> watched) {
    EndMark end{watched};
    watched->started = true;
    co_return BodyOutcome(PyRef());
}

AsyncBody value_body(Json value) {
    // Passes the JSON through reply_to_python, so Python gets the same object a command reply
    // would give.
    co_return reply_to_python(std::move(value));
}

AsyncBody refusal_body() {
    // Resolves to a ControlError whose code Python reads as 'not_found'.
    co_return to_control_error(
        ClientError::rejected(ControlErrorCode::NotFound, "no such channel"));
}

AsyncBody faulting_body() {
    // Python sees this as SystemError carrying the exception's message. The co_return below never
    // runs, but it is what makes this function a coroutine.
    throw std::runtime_error("a broken invariant");
    co_return BodyOutcome(PyRef());
}

PyResult<PyRef> start_waiting(PyObject*) {
    return spawn_awaitable(waiting_body(probe));
}
PyResult<PyRef> start_marking(PyObject*) {
    return spawn_awaitable(marking_body(probe));
}
PyResult<PyRef> body_started(PyObject*) {
    return PyRef::borrow(probe->started ? Py_True : Py_False);
}
PyResult<PyRef> start_refusal(PyObject*) {
    return spawn_awaitable(refusal_body());
}
PyResult<PyRef> start_fault(PyObject*) {
    return spawn_awaitable(faulting_body());
}
PyResult<PyRef> start_value(PyObject*, PyObject* text) {
    // The argument is JSON text, parsed before the body is created.
    return spawn_awaitable(value_body(Json::parse(display_text(text))));
}
// Hands the awaitable to the caller's loop as the handler dispatch does.
PyResult<PyRef> relay(PyObject*, PyObject* awaitable) {
    // The loop and context come from the current task; failing to find them is passed on as the
    // Python error.
    auto locals = current_task_locals();
    if (!locals) return std::move(locals).error();
    // Schedules the borrowed awaitable on the captured loop; relay returns without waiting for it.
    auto scheduled = run_on_loop(**locals, PyRef::borrow(awaitable));
    if (!scheduled) return std::move(scheduled).error();
    return PyRef();
}

// SetUp iterates this table and defines each entry on its own, so it needs no terminating entry.
PyMethodDef functions[] = {
    {"start_waiting", noargs_trampoline<start_waiting>, METH_NOARGS, nullptr},
    {"start_marking", noargs_trampoline<start_marking>, METH_NOARGS, nullptr},
    {"body_started", noargs_trampoline<body_started>, METH_NOARGS, nullptr},
    {"start_refusal", noargs_trampoline<start_refusal>, METH_NOARGS, nullptr},
    {"start_fault", noargs_trampoline<start_fault>, METH_NOARGS, nullptr},
    {"start_value", onearg_trampoline<start_value>, METH_O, nullptr},
    {"relay", onearg_trampoline<relay>, METH_O, nullptr},
};

class AsyncioBridge : public testing::PythonTest {
  protected:
    // The base SetUp comes first, so the interpreter exists before functions are defined and the
    // helper runs. outcome_of runs make() under a fresh asyncio.run. It returns ('value', result)
    // on success, or the exception's type name, message and code attribute, 'unset' when there is
    // none.
    void SetUp() override {
        PythonTest::SetUp();
        probe = std::make_shared<Probe>();
        for (auto& function : functions) define_function(function);
        run("import asyncio, contextvars, threading\n"
            "def outcome_of(make):\n"
            "    async def main():\n"
            "        try:\n"
            "            return ('value', await make())\n"
            "        except BaseException as error:\n"
            "            return (type(error).__name__, str(error), getattr(error, 'code', "
            "'unset'))\n"
            "    return asyncio.run(main())\n");
    }
    void TearDown() override {
        // Releases the probe before the interpreter is torn down.
        probe.reset();
        PythonTest::TearDown();
    }
};

TEST_F(AsyncioBridge, ResolvesToTheBodysValue) {
    run("outcome = outcome_of(lambda: start_value('{\"b\": 1, \"a\": [2]}'))");
    // The keys come back sorted, 'a' before 'b', though the text had them the other way round.
    EXPECT_TRUE(evaluate_truth("outcome == ('value', {'a': [2], 'b': 1})"));
    EXPECT_TRUE(evaluate_truth("list(outcome[1]) == ['a', 'b']"));
}

TEST_F(AsyncioBridge, RaisesTheBodysErrors) {
    run("refusal = outcome_of(start_refusal)\n"
        "fault = outcome_of(start_fault)\n");
    // The refusal keeps its wire code. The thrown runtime_error becomes a SystemError, and only
    // its type and message are compared.
    EXPECT_TRUE(evaluate_truth(
        "refusal == ('ControlError', 'control command rejected (NotFound): no such channel', "
        "'not_found')"));
    EXPECT_TRUE(evaluate_truth("fault[:2] == ('SystemError', 'a broken invariant')"));
}

TEST_F(AsyncioBridge, CancellingTheFutureEndsTheBodyAtItsNextStep) {
    // The loop's exception handler collects whatever the loop reports, so 'failures == []' shows
    // cancellation produced no report. sleep(0) yields until the body has begun its timer wait,
    // and only then is the future cancelled.
    run("failures = []\n"
        "async def main():\n"
        "    asyncio.get_running_loop().set_exception_handler(lambda loop, c: failures.append(c))\n"
        "    future = start_waiting()\n"
        "    while not body_started():\n"
        "        await asyncio.sleep(0)\n"
        "    future.cancel()\n"
        "    try:\n"
        "        await future\n"
        "    except asyncio.CancelledError:\n"
        "        return 'cancelled'\n"
        "outcome = asyncio.run(main())\n");
    // The body may end after asyncio.run has returned, so the test waits for its frame to go
    // before reading the probe.
    auto ended = probe->ended.get_future();
    wait_detached(ended);
    EXPECT_TRUE(evaluate_truth("outcome == 'cancelled' and failures == []"));
    EXPECT_EQ(probe->wait_error, asio::error::operation_aborted);
    EXPECT_FALSE(probe->reached_end);
}

TEST_F(AsyncioBridge, TheBodyRunsThoughNeverAwaited) {
    // start_marking's future is dropped unawaited, yet the body still starts and its frame ends.
    run("loop = asyncio.new_event_loop()\n"
        "async def start_and_drop():\n"
        "    start_marking()\n"
        "loop.run_until_complete(start_and_drop())\n");
    auto ended = probe->ended.get_future();
    wait_detached(ended);
    EXPECT_TRUE(probe->started);
}

TEST_F(AsyncioBridge, WithoutARunningLoopNothingStarts) {
    // Called outside any running loop, the call fails with the RuntimeError set, and a use_count
    // of 1 shows no copy of the probe is still held.
    PyRef future = PyRef::steal(PyObject_CallNoArgs(evaluate("start_marking").get()));
    EXPECT_FALSE(future);
    EXPECT_EQ(describe_current_exception(), "RuntimeError: no running event loop");
    EXPECT_EQ(probe.use_count(), 1);
    EXPECT_FALSE(probe->started);
}

TEST_F(AsyncioBridge, ScopedTaskLocalsServeAThreadWithoutARunningLoop) {
    run("loop = asyncio.new_event_loop()\n");
    PyRef loop = evaluate("loop");
    auto inbox = LoopInbox::of(loop.get());
    // Builds the TaskLocals by hand from the new loop, a copy of the current context and the
    // loop's inbox.
    auto locals = std::make_shared<const TaskLocals>(
        TaskLocals{std::move(loop), PyRef::steal(PyContext_CopyCurrent()), std::move(inbox)});
    PyRef future;
    {
        TaskLocalsScope scope(locals);
        future = evaluate("start_value('7')");
    }
    ASSERT_TRUE(future);
    bind_name("future", future.get());
    EXPECT_TRUE(evaluate_truth("future.get_loop() is loop"));
    // The loop first runs here, so the body's result, 7, arrives through run_until_complete.
    run("result = loop.run_until_complete(future)\n"
        "loop.close()\n");
    EXPECT_TRUE(evaluate_truth("result == 7"));
}

TEST_F(AsyncioBridge, RunsAPythonAwaitableOnTheCapturedLoopInTheCapturedContext) {
    // var is 'captured' when relay is called and 'changed' right after. read_var seeing 'captured'
    // shows the context is the one current at the hand-over, and the thread check shows it ran on
    // the loop's thread.
    run("var = contextvars.ContextVar('var', default='unset')\n"
        "async def main():\n"
        "    loop_thread = threading.get_ident()\n"
        "    seen = asyncio.get_running_loop().create_future()\n"
        "    async def read_var():\n"
        "        seen.set_result((var.get(), threading.get_ident() == loop_thread))\n"
        "    var.set('captured')\n"
        "    relay(read_var())\n"
        "    var.set('changed')\n"
        "    return await seen\n"
        "read = asyncio.run(main())\n");
    EXPECT_TRUE(evaluate_truth("read == ('captured', True)"));
}

TEST_F(AsyncioBridge, ATaskThatFailsIsPrintedUnlessItWasCancelled) {
    // A failing relayed task must have its exception printed to stderr, and a cancelled one must
    // print nothing. stderr is swapped for a StringIO during each run and restored in finally.
    run("import io, sys\n"
        "async def fail():\n"
        "    raise KeyError('lost')\n"
        "async def cancelled():\n"
        "    raise asyncio.CancelledError()\n"
        "async def main(make):\n"
        "    settled = asyncio.get_running_loop().create_future()\n"
        "    async def relayed():\n"
        "        # Added after the bridge's own callback, so it runs after it.\n"
        "        asyncio.current_task().add_done_callback(lambda _: settled.set_result(None))\n"
        "        await make()\n"
        "    relay(relayed())\n"
        "    await settled\n"
        "def printed(make):\n"
        "    saved, sys.stderr = sys.stderr, io.StringIO()\n"
        "    try:\n"
        "        asyncio.run(main(make))\n"
        "        return sys.stderr.getvalue()\n"
        "    finally:\n"
        "        sys.stderr = saved\n"
        "failed = printed(fail)\n"
        "quiet = printed(cancelled)\n");
    EXPECT_TRUE(evaluate_truth("'KeyError: ' in failed and 'lost' in failed"));
    EXPECT_TRUE(evaluate_truth("quiet == ''"));
}

TEST_F(AsyncioBridge, AHandOverToAClosedLoopFails) {
    run("loop = asyncio.new_event_loop()\n"
        "loop.close()\n"
        "async def pending():\n"
        "    pass\n"
        "awaitable = pending()\n");
    // No inbox is given; the hand-over is refused because the loop is closed.
    TaskLocals locals{evaluate("loop"), PyRef::steal(PyContext_CopyCurrent()), nullptr};
    auto refused = run_on_loop(locals, evaluate("awaitable"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(testing::describe(std::move(refused).error()), "RuntimeError: Event loop is closed");
    // Closing the coroutine that was never awaited keeps Python from warning about it.
    run("awaitable.close()\n");
}

}  // namespace
}  // namespace korvel::control::python
