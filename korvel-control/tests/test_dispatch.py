"""How calls reach the on_call handler: on which loop, thread and context it runs, what is
printed when it fails, and which handler a run uses."""

import asyncio
import contextvars
import threading

import pytest

import korvel_control
from peer import SUBPROTOCOL, event_frame, ok

request_id = contextvars.ContextVar("request_id", default="unset")

WAIT = 10


async def read_stderr_until(capsys, text):
    """Everything written to stderr up to and including `text`."""
    seen = ""
    async with asyncio.timeout(WAIT):
        while text not in seen:
            seen += capsys.readouterr().err
            await asyncio.sleep(0.02)
    return seen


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


async def test_plain_handler_runs_on_a_runtime_thread_and_its_verbs_use_the_run_loop(peer, client, start_run):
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
    entered, release = threading.Event(), threading.Event()
    others = asyncio.Queue()
    loop = asyncio.get_running_loop()

    @client.on_call
    def handle(call):
        if call.channel_id == "blocking":
            entered.set()
            release.wait(WAIT)
        else:
            loop.call_soon_threadsafe(others.put_nowait, call.channel_id)

    await start_run(client)
    await peer.push_event("StasisStart", channel="blocking")
    try:
        assert await asyncio.to_thread(entered.wait, WAIT)
        assert await client.command("ping") is None
        await peer.push_event("StasisStart", channel="other")
        assert await asyncio.wait_for(others.get(), WAIT) == "other"
    finally:
        release.set()


def raise_value_error(call):
    raise ValueError(f"boom on {call.channel_id}")


async def async_raise_value_error(call):
    await asyncio.sleep(0)
    raise ValueError(f"boom on {call.channel_id}")


def raise_cancelled(call):
    raise asyncio.CancelledError


async def cancel_own_task(call):
    asyncio.current_task().cancel()
    await asyncio.sleep(WAIT)


class Awaitable:
    """Not a coroutine, but has __await__: awaited like one."""

    def __init__(self, call):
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
    peer, client, start_run, capsys, failing, printed
):
    arrived = asyncio.Queue()
    loop = asyncio.get_running_loop()

    def handle(call):
        if call.channel_id == "bad":
            return failing(call)
        loop.call_soon_threadsafe(arrived.put_nowait, call.channel_id)

    client.on_call(handle)
    await start_run(client)
    await peer.push_event("StasisStart", channel="bad")
    await peer.push_event("StasisStart", channel="good")
    assert await asyncio.wait_for(arrived.get(), WAIT) == "good"

    if printed is None:
        await asyncio.sleep(0.3)
        # Only this handler's own report counts: a body of an earlier test may still be
        # reporting that its loop is closed.
        assert "CancelledError" not in capsys.readouterr().err
    else:
        err = await read_stderr_until(capsys, printed)
        assert "Traceback (most recent call last)" in err
    # Nothing of the failure reaches the server.
    assert [f["verb"] for f in peer.frames] == ["hello", "ready"]


async def test_a_handler_that_is_not_callable_is_reported_when_a_call_arrives(peer, client, start_run, capsys):
    client.on_call(42)
    await start_run(client)
    await peer.push_event("StasisStart", channel="ch-1")
    await read_stderr_until(capsys, "TypeError: 'int' object is not callable")


async def test_a_run_keeps_the_handler_it_started_with(peer, client, start_run):
    first, later = asyncio.Queue(), asyncio.Queue()
    loop = asyncio.get_running_loop()
    # A plain handler runs on a runtime thread: it hands over through the loop.
    client.on_call(lambda call: loop.call_soon_threadsafe(first.put_nowait, call.channel_id))
    await start_run(client)
    client.on_call(lambda call: loop.call_soon_threadsafe(later.put_nowait, call.channel_id))
    await peer.push_event("StasisStart", channel="ch-1")
    assert await asyncio.wait_for(first.get(), WAIT) == "ch-1"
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


async def test_calls_for_a_closed_loop_are_dropped_silently(peer, client):
    handled = []
    client.on_call(lambda call: handled.append(call))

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
    await asyncio.sleep(0.3)
    assert handled == []


def test_after_the_exit_hook_calls_are_no_longer_dispatched(run_script):
    result = run_script(
        """
        import asyncio
        import sys
        import korvel_control
        from peer import ControlPeer

        # Passes stderr on and keeps what went through, to wait for a report.
        class Recording:
            def __init__(self, stream):
                self.stream = stream
                self.seen = ""

            def write(self, text):
                self.seen += text
                return self.stream.write(text)

            def flush(self):
                self.stream.flush()

        sys.stderr = Recording(sys.stderr)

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
                print("handled:", await asyncio.wait_for(calls.get(), 10))
                async with asyncio.timeout(10):
                    while "not printed once the hook ran" not in sys.stderr.seen:
                        await asyncio.sleep(0.01)
                korvel_control._mark_interpreter_going_away()
                await peer.push_event("StasisStart", channel="after")
                await asyncio.sleep(0.3)
                print("queued:", calls.qsize())
                client.close()

        asyncio.run(main())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["handled: before", "queued: 0"]
    assert result.stderr.count("ValueError: not printed once the hook ran") == 1


CONNECTS = 300


async def test_a_call_pushed_in_the_same_write_as_the_hello_reply_reaches_the_handler(peer, make_client):
    # A busy server pushes a call right behind its hello reply; every first connect of a
    # run must hand that call to the handler, and the call's first verb must go out.
    arrived = asyncio.Queue()
    for attempt in range(CONNECTS):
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
    assert answered == [f"ch-{attempt}" for attempt in range(CONNECTS)]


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
    assert await asyncio.wait_for(calls.get(), WAIT) == "late"
    assert calls.empty()
    client.shutdown()
    assert await asyncio.wait_for(running, WAIT) is None
