"""How calls reach the on_call handler: on which loop, thread and context it runs, what is
printed when it fails, and which handler a run uses."""

import asyncio
import contextlib
import contextvars
import functools
import threading
import weakref

import pytest

import korvel_control
from log_fixtures import stderr  # noqa: F401
from peer import SUBPROTOCOL, WAIT_SECONDS, ControlPeer, Dialer, event_frame, ok

request_id = contextvars.ContextVar("request_id", default="unset")

WAIT = WAIT_SECONDS


async def test_async_handler_runs_on_the_captured_loop_in_a_copy_of_the_run_context(peer, client, start_run):
    seen = asyncio.Queue()

    @client.on_call
    async def handle(call):
        before = request_id.get()
        request_id.set("changed by the handler")
        await seen.put(
            (asyncio.get_running_loop(), threading.get_ident(), before, call.channel_id,
             call.call_id, call.sip_call_id, call.app, call.is_reattached, call.payload)
        )
        return "ignored"

    request_id.set("set before run")
    running = await start_run(client)
    request_id.set("set after run")

    payload = {"b": 2, "a": {"y": 1, "x": 0}}
    await peer.push_event("StasisStart", channel="ch-1", app="demo", call_id="call-1", sip_call_id="sip-1", payload=payload)
    await peer.push_event("StasisStart", channel="ch-2", app="demo")
    # The two calls' handlers run as separate tasks, in either order.
    first, second = sorted([await asyncio.wait_for(seen.get(), WAIT) for _ in range(2)], key=lambda s: s[3])

    loop = asyncio.get_running_loop()
    assert first == (loop, threading.get_ident(), "set before run", "ch-1", "call-1", "sip-1", "demo", False, payload)
    assert list(first[-1]) == ["a", "b"]
    # Each call runs in its own copy: the first handler's change is not seen by the second.
    assert second[:4] == (loop, threading.get_ident(), "set before run", "ch-2")
    assert second[4:8] == (None, None, "demo", False)
    assert request_id.get() == "set after run"
    client.shutdown()
    assert await asyncio.wait_for(running, WAIT) is None


async def test_plain_handler_runs_on_a_handler_thread_and_its_verbs_use_the_run_loop(peer, client, start_run):
    threads = []
    answers = []

    @client.on_call
    def handle(call):
        threads.append(threading.get_ident())
        answers.append(call.answer())
        answers.append(call.next_event())

    await start_run(client)
    await peer.push_event("StasisStart", channel="ch-7")
    frame = await peer.wait_for("answer")
    assert frame["module"] == "sip"
    assert frame["target"] == {"channel": "ch-7"}
    assert threads and threads[0] != threading.get_ident()
    assert all(answer.get_loop() is asyncio.get_running_loop() for answer in answers)
    assert await asyncio.wait_for(answers[0], WAIT) is None
    # The event completes, on the loop, a reader that waits from the handler's thread.
    await peer.push_event("ChannelDtmfReceived", channel="ch-7", payload={"digit": "4"})
    assert await asyncio.wait_for(answers[1], WAIT) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "4"}}


async def test_a_blocking_plain_handler_holds_up_neither_its_connection_nor_other_calls(
    peer, make_client, start_run
):
    client = make_client(reply_timeout_ms=3000)
    entered, release, returned = threading.Event(), threading.Event(), threading.Event()
    others = asyncio.Queue()
    loop = asyncio.get_running_loop()

    @client.on_call
    def handle(call):
        if call.channel_id == "blocking":
            entered.set()
            # Only the test lets it go, after its checks: no timeout of its own can end the
            # block while they run.
            release.wait()
            returned.set()
        else:
            loop.call_soon_threadsafe(others.put_nowait, call.channel_id)

    await start_run(client)
    await peer.push_event("StasisStart", channel="blocking")
    try:
        assert await asyncio.to_thread(entered.wait, WAIT)
        assert await client.command("ping") is None
        await peer.push_event("StasisStart", channel="other")
        assert await asyncio.wait_for(others.get(), WAIT) == "other"
        assert not returned.is_set()
    finally:
        release.set()
    assert await asyncio.to_thread(returned.wait, WAIT)


# Each makes a handler of one kind whose own code calls note(stage) and answers the call.
def async_function(note):
    async def handle(call):
        note("body")
        await call.answer()

    return handle


def bound_async_method(note):
    class Handlers:
        async def handle(self, call):
            note("body")
            await call.answer()

    return Handlers().handle


def partial_of_an_async_function(note):
    async def handle(greeting, call):
        note(greeting)
        await call.answer()

    return functools.partial(handle, "body")


def object_with_an_async_call(note):
    class Handler:
        async def __call__(self, call):
            note("body")
            await call.answer()

    return Handler()


def sync_function_returning_a_coroutine(note):
    async def answer(call):
        note("body")
        await call.answer()

    def handle(call):
        note("call")
        return answer(call)

    return handle


def plain_function(note):
    def handle(call):
        note("body")
        call.answer()

    return handle


@contextlib.asynccontextmanager
async def delivering_calls(mode, handler):
    """A run of a ControlClient or a serve of a ControlServer with `handler`, and two
    functions: one that starts a call on its channel, one that waits for its answer."""
    if mode == "client":
        async with ControlPeer() as peer:
            client = korvel_control.ControlClient("demo", "secret", url=peer.url)
            client.on_call(handler)
            try:
                client.run()
                await client.command("ready")
                yield (
                    lambda channel: peer.push_event("StasisStart", channel=channel),
                    lambda: peer.wait_for("answer"),
                )
            finally:
                client.close()
    else:
        server = korvel_control.ControlServer("demo", "secret", "127.0.0.1:0")
        server.on_call(handler)
        try:
            address = await server.bind()
            server.serve()
            async with await Dialer.open(address, "secret") as dialer:
                yield dialer.push_start, lambda: dialer.wait_for("answer")
        finally:
            server.close()


@pytest.mark.parametrize("mode", ["client", "server"])
@pytest.mark.parametrize(
    "make_handler, where",
    [
        # Calling these only makes a coroutine: the loop's thread calls them.
        (async_function, [("body", "loop")]),
        (bound_async_method, [("body", "loop")]),
        # Not coroutine functions by their code: called on a runtime thread, and what they
        # return runs on the loop.
        (partial_of_an_async_function, [("body", "loop")]),
        (object_with_an_async_call, [("body", "loop")]),
        (sync_function_returning_a_coroutine, [("call", "runtime"), ("body", "loop")]),
        (plain_function, [("body", "runtime")]),
    ],
)
async def test_each_kind_of_handler_gets_its_calls_and_runs_its_code_where_it_always_has(
    mode, make_handler, where
):
    loop_thread = threading.get_ident()
    noted = []

    def note(stage):
        noted.append((stage, "loop" if threading.get_ident() == loop_thread else "runtime"))

    async with delivering_calls(mode, make_handler(note)) as (start_call, answered):
        await start_call("ch-1")
        frame = await answered()
        assert frame["target"] == {"channel": "ch-1"}
        assert noted == where


def taking_request_id(call):
    """The variable as the handler's code finds it; from then on it holds the call's own."""
    found = request_id.get()
    request_id.set(f"set for {call.channel_id}")
    return found


# Each makes a handler of one kind whose code calls report(call, stage, value) with the
# variable as it finds it, in the order of its stages.
def plain_function_setting(report):
    def handle(call):
        report(call, "body", taking_request_id(call))

    return handle


def async_function_setting(report):
    async def handle(call):
        report(call, "body", taking_request_id(call))

    return handle


def sync_function_returning_a_coroutine_setting(report):
    async def body(call):
        report(call, "coroutine", taking_request_id(call))

    def handle(call):
        report(call, "call", request_id.get())
        return body(call)

    return handle


@pytest.mark.parametrize("mode", ["client", "server"])
@pytest.mark.parametrize(
    "make_handler, stages",
    [
        (plain_function_setting, ["body"]),
        (async_function_setting, ["body"]),
        (sync_function_returning_a_coroutine_setting, ["call", "coroutine"]),
    ],
)
async def test_each_kind_of_handler_runs_in_its_own_copy_of_the_context_the_run_started_in(
    mode, make_handler, stages
):
    loop = asyncio.get_running_loop()
    reports = asyncio.Queue()

    def report(call, stage, value):
        loop.call_soon_threadsafe(reports.put_nowait, (call.channel_id, stage, value))

    request_id.set("set before run")
    async with delivering_calls(mode, make_handler(report)) as (start_call, _answered):
        request_id.set("set after run")
        # One call at a time: the second arrives once the first's handler has set its own.
        for channel in ["ch-1", "ch-2"]:
            await start_call(channel)
            seen = [await asyncio.wait_for(reports.get(), WAIT) for _ in stages]
            assert seen == [(channel, stage, "set before run") for stage in stages]
    assert request_id.get() == "set after run"


async def test_an_async_handler_takes_its_calls_in_the_order_the_connection_brings_them(peer, client, start_run):
    # Each call comes with its first event in the same write: the handler finds it queued.
    channels = [f"ch-{n}" for n in range(100)]
    frames = []
    for channel in channels:
        frames += [event_frame("StasisStart", channel=channel),
                   event_frame("ChannelDtmfReceived", channel=channel, payload={"digit": channel})]
    peer.script("burst", ok(then=frames))
    started, events = [], asyncio.Queue()

    @client.on_call
    async def handle(call):
        started.append(call.channel_id)
        await events.put((call.channel_id, await call.next_event()))

    await start_run(client)
    await client.command("burst")
    seen = [await asyncio.wait_for(events.get(), WAIT) for _ in channels]
    assert started == channels
    assert sorted(seen) == sorted(
        (channel, {"kind": "ChannelDtmfReceived", "payload": {"digit": channel}}) for channel in channels
    )


async def test_an_async_handler_under_an_eager_task_factory_reads_its_events_in_its_first_step(
    peer, client, start_run
):
    # The handler's first step runs where its task starts, and reads the queue from there.
    loop = asyncio.get_running_loop()
    loop.set_task_factory(asyncio.eager_task_factory)
    try:
        channels = [f"ch-{n}" for n in range(20)]
        frames = []
        for channel in channels:
            frames += [event_frame("StasisStart", channel=channel),
                       event_frame("ChannelDtmfReceived", channel=channel, payload={"digit": "1"})]
        peer.script("burst", ok(then=frames))
        started, events = [], asyncio.Queue()

        @client.on_call
        async def handle(call):
            started.append(call.channel_id)
            event = await call.next_event()
            await call.answer()
            await events.put((call.channel_id, event["kind"]))

        await start_run(client)
        await client.command("burst")
        seen = sorted([await asyncio.wait_for(events.get(), WAIT) for _ in channels])
        assert started == channels
        assert seen == sorted((channel, "ChannelDtmfReceived") for channel in channels)
        assert sorted(f["target"]["channel"] for f in peer.commands("answer")) == sorted(channels)
    finally:
        loop.set_task_factory(None)


class Released:
    """Held only by a raised exception: `then` runs as the module lets the exception go,
    which it does once it has reported the failure or decided not to."""

    def __init__(self, then):
        self.then = then

    def __del__(self):
        self.then()


def carrying(error, dealt_with):
    error.released = Released(dealt_with)
    return error


# Each fails the call it is given; those that print nothing call dealt_with() once the
# module has dealt with the failure, so that the test knows when to look.
def raise_value_error(call, _dealt_with):
    raise ValueError(f"boom on {call.channel_id}")


async def async_raise_value_error(call, _dealt_with):
    await asyncio.sleep(0)
    raise ValueError(f"boom on {call.channel_id}")


def raise_cancelled(call, dealt_with):
    raise carrying(asyncio.CancelledError(), dealt_with)


async def cancel_own_task(call, dealt_with):
    task = asyncio.current_task()
    # Added after the module's own done callback, which reports the task's end.
    task.add_done_callback(lambda _: dealt_with())
    task.cancel()
    await asyncio.sleep(WAIT)


class Awaitable:
    """Not a coroutine, but has __await__: awaited like one."""

    def __init__(self, call, _dealt_with):
        self.call = call

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        raise ValueError(f"boom on {self.call.channel_id}")


@pytest.mark.parametrize(
    "failing, printed",
    [
        (raise_value_error, "ValueError: boom on bad"),
        (async_raise_value_error, "ValueError: boom on bad"),
        (Awaitable, "ValueError: boom on bad"),
        (raise_cancelled, None),
        (cancel_own_task, None),
    ],
)
async def test_a_failing_handler_is_reported_on_stderr_and_the_next_call_still_arrives(
    peer, client, start_run, stderr, failing, printed
):
    arrived = asyncio.Queue()
    dealt_with = asyncio.Event()
    loop = asyncio.get_running_loop()

    def handle(call):
        if call.channel_id == "bad":
            return failing(call, lambda: loop.call_soon_threadsafe(dealt_with.set))
        loop.call_soon_threadsafe(arrived.put_nowait, call.channel_id)

    client.on_call(handle)
    await start_run(client)
    await peer.push_event("StasisStart", channel="bad")
    await peer.push_event("StasisStart", channel="good")
    assert await asyncio.wait_for(arrived.get(), WAIT) == "good"

    if printed is None:
        await asyncio.wait_for(dealt_with.wait(), WAIT)
        # Only this handler's own report counts: a body of an earlier test may still be
        # reporting that its loop is closed.
        assert "CancelledError" not in stderr.seen
    else:
        err = await stderr.wait_for(printed)
        assert "Traceback (most recent call last)" in err
    # Nothing of the failure reaches the server: whatever it sent would come before a
    # command sent now.
    await client.command("sync")
    assert [f["verb"] for f in peer.frames] == ["hello", "ready", "sync"]


# Each makes an async def handler that calls arrived(call) first and fails on "bad".
def failing_at_once(arrived):
    async def handle(call):
        arrived(call)
        if call.channel_id == "bad":
            raise ValueError(f"boom on {call.channel_id}")

    return handle


def failing_after_a_wait(arrived):
    async def handle(call):
        arrived(call)
        if call.channel_id == "bad":
            await asyncio.sleep(0)
            raise ValueError(f"boom on {call.channel_id}")

    return handle


def raising_cancelled(arrived):
    async def handle(call):
        arrived(call)
        if call.channel_id == "bad":
            raise asyncio.CancelledError

    return handle


def cancelling_its_own_task(arrived):
    async def handle(call):
        arrived(call)
        if call.channel_id == "bad":
            asyncio.current_task().cancel()
            await asyncio.sleep(WAIT)

    return handle


@pytest.mark.parametrize(
    "make_handler, printed",
    [
        (failing_at_once, "ValueError: boom on bad"),
        (failing_after_a_wait, "ValueError: boom on bad"),
        (raising_cancelled, None),
        (cancelling_its_own_task, None),
    ],
)
async def test_a_failing_async_handler_is_reported_on_stderr_and_the_next_call_still_arrives(
    peer, client, start_run, stderr, make_handler, printed
):
    tasks = asyncio.Queue()
    client.on_call(make_handler(lambda call: tasks.put_nowait((call.channel_id, asyncio.current_task()))))
    await start_run(client)
    await peer.push_event("StasisStart", channel="bad")
    await peer.push_event("StasisStart", channel="good")
    started = dict([await asyncio.wait_for(tasks.get(), WAIT) for _ in range(2)])
    assert set(started) == {"bad", "good"}
    # The report is made as the task ends, before any later waiter on it is told.
    await asyncio.wait([started["bad"]], timeout=WAIT)
    assert started["bad"].done()

    if printed is None:
        # Only this handler's own report counts: a body of an earlier test may still be
        # reporting that its loop is closed.
        assert "CancelledError" not in stderr.seen
    else:
        err = await stderr.wait_for(printed)
        assert "Traceback (most recent call last)" in err
    await client.command("sync")
    assert [f["verb"] for f in peer.frames] == ["hello", "ready", "sync"]


async def test_an_async_handler_called_with_the_wrong_arguments_is_reported_for_every_call(
    peer, client, start_run, stderr
):
    @client.on_call
    async def handle(call, extra):
        pass

    await start_run(client)
    await peer.push_event("StasisStart", channel="ch-1")
    await peer.push_event("StasisStart", channel="ch-2")
    err = await stderr.wait_for("handle() missing 1 required positional argument: 'extra'", count=2)
    assert err.count("TypeError: ") >= 2


async def test_a_handler_that_is_not_callable_is_reported_when_a_call_arrives(peer, client, start_run, stderr):
    client.on_call(42)
    await start_run(client)
    await peer.push_event("StasisStart", channel="ch-1")
    await stderr.wait_for("TypeError: 'int' object is not callable")


async def test_a_run_keeps_the_handler_it_started_with(peer, client, start_run):
    first, later = asyncio.Queue(), asyncio.Queue()
    loop = asyncio.get_running_loop()
    # A plain handler runs on a runtime thread: it hands over through the loop.
    client.on_call(lambda call: loop.call_soon_threadsafe(first.put_nowait, call.channel_id))
    await start_run(client)

    def later_handler(call):
        loop.call_soon_threadsafe(later.put_nowait, call.channel_id)

    client.on_call(later_handler)
    later_freed = weakref.finalize(later_handler, lambda: None)
    del later_handler
    await peer.push_event("StasisStart", channel="ch-1")
    assert await asyncio.wait_for(first.get(), WAIT) == "ch-1"
    # Closing empties the handler slot: once the later handler is freed, nothing can still
    # be calling it, and what it handed over has reached the loop.
    client.close()
    await released(later_freed)
    assert later.empty()


async def test_a_reattached_call_reaches_the_handler_after_a_reconnect(peer, make_client, start_run):
    client = make_client(reconnect_backoff_ms=50)
    calls = asyncio.Queue()

    @client.on_call
    async def handle(call):
        await calls.put((call.channel_id, call.call_id, call.sip_call_id, call.app, call.is_reattached, call.payload))

    await start_run(client)
    peer.resync_channels = [{"channel": "ch-9", "call_id": "c9", "state": "Up", "vars": {"k": "v"}}]
    await peer.drop()
    reattached = await asyncio.wait_for(calls.get(), WAIT)
    assert reattached == (
        "ch-9", "c9", "", None, True,
        {"call_id": "c9", "channel": "ch-9", "sip_call_id": "", "state": "Up", "vars": {"k": "v"}},
    )


async def released(finalizer):
    """Waits until `finalizer`'s object is freed. What a runtime thread lets go of is
    released by the next thread that enters the module, hence the module call each time."""
    async with asyncio.timeout(WAIT):
        while finalizer.alive:
            korvel_control.is_transfer_final("")
            await asyncio.sleep(0.01)


@pytest.mark.parametrize("asynchronous", [False, True])
async def test_calls_for_a_closed_loop_are_dropped_silently(peer, client, asynchronous):
    handled = []

    async def handle_async(call):
        handled.append(call)

    def handle_plain(call):
        handled.append(call)

    handle = handle_async if asynchronous else handle_plain
    # Every call on its way to the handler holds it: once it is freed, none can still come.
    handler_freed = weakref.finalize(handle, lambda: None)
    client.on_call(handle)
    del handle, handle_async, handle_plain

    # A run started on a loop that is closed while the run goes on.
    def run_on_a_loop_that_closes():
        other = asyncio.new_event_loop()

        async def start():
            client.run()

        other.run_until_complete(start())
        other.close()

    thread = threading.Thread(target=run_on_a_loop_that_closes)
    thread.start()
    thread.join()
    await client.command("ready")
    await peer.push_event("StasisStart", channel="ch-1")
    await peer.push_event("StasisStart", channel="ch-2")
    # The reply to a command sent behind the calls comes after them: both were handed on.
    await client.command("sync")
    # Closing ends the run and empties the handler slot, leaving the calls the only holders.
    client.close()
    await released(handler_freed)
    assert handled == []


def test_after_the_exit_hook_calls_are_no_longer_dispatched(run_script):
    result = run_script(
        """
        import asyncio
        import contextlib
        import sys
        import korvel_control
        from log_fixtures import Written
        from peer import WAIT_SECONDS, ControlPeer

        sys.stderr = Written(sys.stderr)

        async def main():
            async with ControlPeer() as peer:
                client = korvel_control.ControlClient("demo", "secret", url=peer.url)
                calls = asyncio.Queue()

                @client.on_call
                async def handle(call):
                    await calls.put(call.channel_id)
                    raise ValueError("not printed once the hook ran")

                client.run()
                await client.command("ready")
                await peer.push_event("StasisStart", channel="before")
                print("handled:", await asyncio.wait_for(calls.get(), WAIT_SECONDS))
                await sys.stderr.wait_for("not printed once the hook ran")
                korvel_control._mark_interpreter_going_away()
                await peer.push_event("StasisStart", channel="after")
                # The reply to a command sent behind the call comes after it: a handler
                # started for the call would have run its first step before this returns.
                # After the hook the reply's result is no longer made into Python, and the
                # command fails with the interpreter's shutdown instead.
                with contextlib.suppress(korvel_control.ControlError):
                    await client.command("sync")
                print("queued:", calls.qsize())
                client.close()

        asyncio.run(main())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["handled: before", "queued: 0"]
    assert result.stderr.count("ValueError: not printed once the hook ran") == 1


# Tries at a race, 300 in all: each batch is a case of its own, with its own time limit.
CONNECTS_PER_BATCH = 30


@pytest.mark.parametrize("batch", range(10))
async def test_a_call_pushed_in_the_same_write_as_the_hello_reply_reaches_the_handler(peer, make_client, batch):
    # A busy server pushes a call right behind its hello reply; every first connect of a
    # run must hand that call to the handler, and the call's first verb must go out.
    arrived = asyncio.Queue()
    attempts = range(batch * CONNECTS_PER_BATCH, (batch + 1) * CONNECTS_PER_BATCH)
    for attempt in attempts:
        channel = f"ch-{attempt}"
        hello = {"app": "demo", "protocol": 1, "subprotocol": SUBPROTOCOL}
        peer.script("hello", ok(hello, then=[event_frame("StasisStart", channel=channel)]))
        client = make_client()

        @client.on_call
        async def handle(call):
            await call.answer()
            await arrived.put(call.channel_id)

        running = client.run()
        assert await asyncio.wait_for(arrived.get(), WAIT) == channel
        client.close()
        assert await asyncio.wait_for(running, WAIT) is None
    answered = [frame["target"]["channel"] for frame in peer.commands("answer")]
    assert answered == [f"ch-{attempt}" for attempt in attempts]


async def test_a_call_before_run_installs_a_handler_is_dropped_and_later_calls_arrive(peer, client):
    calls = asyncio.Queue()

    @client.on_call
    async def handle(call):
        await calls.put(call.channel_id)

    await client.connect()
    # Connected, but no run yet: nothing to hand the call to. The reply to a command
    # sent behind the event comes after it on the connection, so once the command is
    # back the call has been dealt with.
    await peer.push_event("StasisStart", channel="early")
    await client.command("sync")
    running = client.run()
    await client.command("ready")
    await peer.push_event("StasisStart", channel="late")
    await peer.push_event("StasisStart", channel="marker")
    # An async handler takes its calls in the order the connection brings them: with the
    # marker in, an early call handed over late would be in the queue too.
    assert [await asyncio.wait_for(calls.get(), WAIT) for _ in range(2)] == ["late", "marker"]
    assert calls.empty()
    client.shutdown()
    assert await asyncio.wait_for(running, WAIT) is None
