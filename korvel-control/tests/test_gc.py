"""The module's objects take part in the cyclic garbage collector: a handler that refers to
its client or server (as a handler that calls `client.shutdown()` does) keeps neither alive
once nothing else holds them, and a collection never takes what a running run() or a live
connection still uses."""

import asyncio
import gc
import weakref

import pytest

from korvel_control import Call, ControlClient, ControlServer, is_transfer_final
from log_fixtures import logs  # noqa: F401
from peer import WAIT_SECONDS, Dialer

WAIT = WAIT_SECONDS


class Marker:
    """Reachable only through the cycle under test: its weak reference dies with the cycle."""


def is_live(cls, identity):
    """Whether the object of type `cls` that had this id still lives: only this test's own
    objects count, whatever earlier tests left for the collector."""
    gc.collect()
    return any(type(each) is cls and id(each) == identity for each in gc.get_objects())


def live_calls(channel):
    gc.collect()
    return sum(1 for each in gc.get_objects() if type(each) is Call and each.channel_id == channel)


async def collected(reference):
    """Collects until `reference` is dead, for cycles that a run or a dispatch held: those let
    go of their references on runtime threads, maybe a moment after the awaitable reports
    the end (as a cancellation does), and what is dropped there is released by the next
    thread that enters the module."""
    async with asyncio.timeout(WAIT):
        while True:
            is_transfer_final("")
            gc.collect()
            if reference() is None:
                return
            await asyncio.sleep(0.01)


def object_in_a_cycle(kind, peer, taken):
    """A client or server whose handler refers to it, as an inline handler does, and the
    weak reference of a marker that only the cycle holds."""
    if kind == "client":
        target = ControlClient("demo", "secret", url=peer.url)
    else:
        target = ControlServer("demo", "secret", "127.0.0.1:0")
    marker = Marker()
    loop = asyncio.get_running_loop()

    # A plain handler: it runs on a runtime thread.
    @target.on_call
    def handle(call, marker=marker):
        loop.call_soon_threadsafe(taken.set)
        if isinstance(target, ControlClient):
            target.shutdown()

    return target, weakref.ref(marker)


async def run_until_a_call_ends_it(kind, target, peer, taken):
    if kind == "client":
        running = target.run()
        await target.command("ready")
        await peer.push_event("StasisStart", channel="ch-1")
        await asyncio.wait_for(taken.wait(), WAIT)
        assert await asyncio.wait_for(running, WAIT) is None
        return
    serving = asyncio.ensure_future(target.serve())
    async with await Dialer.open(await target.bind(), "secret") as dialer:
        await dialer.push_start("ch-1")
        await asyncio.wait_for(taken.wait(), WAIT)
    serving.cancel()
    await asyncio.gather(serving, return_exceptions=True)


@pytest.mark.parametrize("cls", [ControlClient, ControlServer])
def test_the_connection_classes_are_tracked_by_the_collector(cls):
    assert gc.is_tracked(cls("demo", "secret"))


@pytest.mark.parametrize("kind", ["client", "server"])
@pytest.mark.parametrize("ran", [False, True], ids=["registered", "after_a_run"])
async def test_a_handler_that_refers_to_its_object_is_collected_with_it(peer, kind, ran):
    cls = ControlClient if kind == "client" else ControlServer
    taken = asyncio.Event()
    target, alive = object_in_a_cycle(kind, peer, taken)
    identity = id(target)
    assert is_live(cls, identity)
    if ran:
        await run_until_a_call_ends_it(kind, target, peer, taken)
    del target
    if ran:
        await collected(alive)
    else:
        gc.collect()
    assert alive() is None
    assert not is_live(cls, identity)


async def test_a_call_kept_in_a_cycle_with_its_handler_is_collected(peer):
    arrived = asyncio.Event()
    tracked = []

    def client_in_a_cycle():
        client = ControlClient("demo", "secret", url=peer.url)
        marker = Marker()

        @client.on_call
        async def handle(call, marker=marker):
            tracked.append(gc.is_tracked(call))
            handle.calls = [call]
            arrived.set()
            while await call.next_event() is not None:
                pass
            client.shutdown()

        return client, weakref.ref(marker)

    # The channel is this test's alone: the calls counted are this test's.
    client, alive = client_in_a_cycle()
    running = client.run()
    await client.command("ready")
    await peer.push_event("StasisStart", channel="gc-cycle")
    await asyncio.wait_for(arrived.wait(), WAIT)
    assert tracked == [True]
    assert live_calls("gc-cycle") == 1
    await peer.push_event("StasisEnd", channel="gc-cycle")
    assert await asyncio.wait_for(running, WAIT) is None
    del client, running
    await collected(alive)
    assert live_calls("gc-cycle") == 0


async def test_a_collection_leaves_a_running_client_and_its_handler_alone(peer):
    handled = asyncio.Queue()

    def client_in_a_cycle():
        client = ControlClient("demo", "secret", url=peer.url)
        marker = Marker()
        loop = asyncio.get_running_loop()

        @client.on_call
        def handle(call, marker=marker):
            loop.call_soon_threadsafe(handled.put_nowait, call.channel_id)
            client.shutdown()

        return client, weakref.ref(marker)

    client, alive = client_in_a_cycle()
    running = client.run()
    await client.command("ready")
    del client
    gc.collect()
    assert alive() is not None
    await peer.push_event("StasisStart", channel="ch-1")
    assert await asyncio.wait_for(handled.get(), WAIT) == "ch-1"
    assert await asyncio.wait_for(running, WAIT) is None
    del running
    await collected(alive)


@pytest.mark.parametrize("way", ["connected", "run_cancelled"])
async def test_a_collected_client_with_a_live_connection_drops_later_calls(peer, logs, way):
    client, alive = object_in_a_cycle("client", peer, asyncio.Event())
    if way == "connected":
        await client.connect()
    else:
        running = asyncio.ensure_future(client.run())
        await client.command("ready")
        running.cancel()
        await asyncio.gather(running, return_exceptions=True)
        del running
    del client
    await collected(alive)
    # The connection outlives the client: its reader meets a call with no handler left to
    # hand it to, and then an event for that call.
    await peer.push_event("StasisStart", channel="late")
    await peer.push_event("ChannelDtmfReceived", channel="late", payload={"digit": "1"})
    [dropped] = await logs.wait_for("control(sip): no handler/stream")
    assert dropped.fields == {"channel": "late"}
    await peer.drop()


def test_cycles_made_and_dropped_on_several_threads_are_collected(run_script):
    result = run_script(
        """
        import gc
        import threading
        import korvel_control

        class Marker:
            pass

        def churn():
            for turn in range(1000):
                for target in (korvel_control.ControlClient("demo", "secret"),
                               korvel_control.ControlServer("demo", "secret", "127.0.0.1:0")):
                    target.on_call(lambda call, target=target, marker=Marker(): target.close())
                if turn % 100 == 0:
                    gc.collect()

        threads = [threading.Thread(target=churn) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        gc.collect()
        print(sum(1 for each in gc.get_objects() if type(each) is Marker))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"]
