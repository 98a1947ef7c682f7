"""The ways a call's event stream ends, in both modes: what a reader gets at the end and
after it, and whether the call's verbs still go out. A call the server no longer holds ends
for its handler too: a handler that reads its events until None then returns."""

import asyncio
import collections
import contextlib
import logging

import pytest

import korvel_control
from call_fixtures import ClientCalls, Lines
from korvel_control import ControlError
from log_fixtures import logs  # noqa: F401
from peer import WAIT_SECONDS

WAIT = WAIT_SECONDS
NOT_HELD = "control(sip): channel not held after resync \u2014 call ended"


class Calls:
    """One call of channel "ch-1" in either mode, and the means to end its stream."""

    def __init__(self, stack, mode, peer):
        self.stack = stack
        self.mode = mode
        self.peer = peer

    async def start(self):
        if self.mode == "server":
            self.lines = await Lines().start()
            self.stack.push_async_callback(self.lines.stop)
            self.line = await self.lines.open("ch-1")
            self.call = self.line.call
        else:
            self.calls = await ClientCalls(self.peer, reconnect_backoff_ms=50).start()
            self.stack.push_async_callback(self.calls.stop)
            await self.peer.push_event("StasisStart", channel="ch-1")
            self.call = await self.calls.call_for("ch-1")
        return self

    async def push(self, event, payload=None):
        if self.mode == "server":
            await self.line.push(event, payload)
        else:
            await self.peer.push_event(event, channel="ch-1", payload=payload)

    async def start_again(self):
        """The channel's StasisStart once more: a new call of the same channel."""
        if self.mode == "server":
            await self.lines.open("ch-1")
        else:
            await self.peer.push_event("StasisStart", channel="ch-1")
            await self.calls.call_for("ch-1")


# Each ends the stream of the call in one way.
async def stasis_end(calls):
    await calls.push("StasisEnd", {"reason": "hangup"})


async def a_second_start_of_the_channel(calls):
    await calls.start_again()


async def a_reattachment_after_a_reconnect(calls):
    calls.peer.resync_channels = [{"channel": "ch-1"}]
    await calls.peer.drop()
    await calls.calls.call_for("ch-1")


async def a_resync_that_leaves_it_out(calls):
    calls.peer.resync_channels = []
    await calls.peer.drop()
    await calls.peer.wait_for("resync")


async def shutdown(calls):
    calls.calls.client.shutdown()


async def close(calls):
    calls.calls.client.close()


async def aexit(calls):
    assert await calls.calls.client.__aexit__(None, None, None) is None


async def closing_the_connection(calls):
    await calls.line.dialer.close()


async def dropping_the_transport(calls):
    calls.line.dialer.connection.transport.abort()
    await calls.line.dialer.close()


STASIS_END = {"kind": "StasisEnd", "payload": {"reason": "hangup"}}

# (mode, how the stream ends, the event it ends with or None, whether verbs still go out)
ENDINGS = [
    ("server", stasis_end, STASIS_END, True),
    ("client", stasis_end, STASIS_END, True),
    ("server", a_second_start_of_the_channel, None, True),
    ("client", a_second_start_of_the_channel, None, True),
    ("client", a_reattachment_after_a_reconnect, None, True),
    ("client", a_resync_that_leaves_it_out, None, True),
    ("client", shutdown, None, False),
    ("client", close, None, False),
    ("client", aexit, None, False),
    ("server", closing_the_connection, None, False),
    ("server", dropping_the_transport, None, False),
]


@pytest.mark.parametrize("queued", [0, 2], ids=["nothing_queued", "two_queued"])
@pytest.mark.parametrize(
    "mode, end, last, still_sends", ENDINGS, ids=[f"{mode}-{end.__name__}" for mode, end, _, _ in ENDINGS]
)
async def test_a_stream_that_ends_gives_what_came_before_then_none(peer, mode, end, last, still_sends, queued):
    async with contextlib.AsyncExitStack() as stack:
        calls = await Calls(stack, mode, peer).start()
        call = calls.call
        # A reader takes its place in line as it is called.
        waiting = call.next_event()
        for digit in range(queued):
            await calls.push("ChannelDtmfReceived", {"digit": str(digit)})
        # The reply comes behind the events on the connection, so they are queued by then.
        assert await call.command("sync") is None
        await end(calls)
        expected = [{"kind": "ChannelDtmfReceived", "payload": {"digit": str(d)}} for d in range(queued)]
        expected += [last] if last is not None else []
        read = [await asyncio.wait_for(waiting, WAIT)]
        while read[-1] is not None:
            read.append(await asyncio.wait_for(call.next_event(), WAIT))
        assert read == [*expected, None]
        assert await asyncio.wait_for(call.next_event(), WAIT) is None
        if still_sends:
            assert await asyncio.wait_for(call.hangup(), WAIT) is None
        else:
            with pytest.raises(ControlError, match="^control connection is closed$"):
                await asyncio.wait_for(call.hangup(), WAIT)


class ReadingHandler:
    """The client's on_call handler: reads each call's events until None, then returns.
    `started(channel)` resolves once a call of that channel reached the handler,
    `read(channel, count)` to the kinds read so far once there are `count`, and
    `finished(channel)` to the kinds it read once its handler returned; a re-attached call
    goes by "<channel> reattached"."""

    def __init__(self, client):
        loop = asyncio.get_running_loop()
        self._started = collections.defaultdict(loop.create_future)
        self._finished = collections.defaultdict(loop.create_future)
        self._kinds = collections.defaultdict(list)
        self._changed = asyncio.Condition()

        @client.on_call
        async def read_to_the_end(call):
            name = call.channel_id + (" reattached" if call.is_reattached else "")
            self._started[name].set_result(call)
            while (event := await call.next_event()) is not None:
                async with self._changed:
                    self._kinds[name].append(event["kind"])
                    self._changed.notify_all()
            self._finished[name].set_result(list(self._kinds[name]))

    async def started(self, name):
        return await asyncio.wait_for(asyncio.shield(self._started[name]), WAIT)

    async def read(self, name, count):
        """An event the handler read shows its call was still live when the event came."""
        async with asyncio.timeout(WAIT):
            async with self._changed:
                await self._changed.wait_for(lambda: len(self._kinds[name]) >= count)
                return list(self._kinds[name])

    async def finished(self, name):
        return await asyncio.wait_for(asyncio.shield(self._finished[name]), WAIT)


async def test_a_call_the_resync_leaves_out_ends_and_its_handler_finishes(peer, make_client, start_run, logs):
    client = make_client(reconnect_backoff_ms=50)
    handler = ReadingHandler(client)
    running = await start_run(client)
    for channel in ("gone", "kept"):
        await peer.push_event("StasisStart", channel=channel, app="demo")
        await handler.started(channel)
    await peer.push_event("ChannelDtmfReceived", channel="gone", payload={"digit": "1"})
    # Its reply follows the event on the connection, so the event is queued by now.
    await client.command("sync")

    peer.resync_channels = [{"channel": "kept"}]
    await peer.drop()
    assert await handler.finished("gone") == ["ChannelDtmfReceived"]
    # The call the resync lists is re-attached as a new call, which ends the old one.
    await handler.started("kept reattached")
    assert await handler.finished("kept") == []
    [record] = await logs.wait_for(NOT_HELD)
    assert (record.name, record.levelno, record.fields) == ("korvel_control.sip", logging.INFO, {"channel": "gone"})

    await peer.push_event("ChannelHold", channel="kept")
    assert await handler.read("kept reattached", 1) == ["ChannelHold"]
    client.close()
    assert await handler.finished("kept reattached") == ["ChannelHold"]
    assert await asyncio.wait_for(running, WAIT) is None


@pytest.mark.parametrize("stop", ["shutdown", "close", "aexit"])
async def test_a_client_that_stops_ends_every_call_and_every_handler_finishes(peer, stop):
    client = korvel_control.ControlClient("demo", "secret", url=peer.url, reconnect_backoff_ms=50)
    handler = ReadingHandler(client)
    async with client:
        running = client.run()
        await client.connect()
        await peer.push_event("StasisStart", channel="ch-1", app="demo")
        await handler.started("ch-1")
        peer.resync_channels = [{"channel": "ch-1"}]
        await peer.drop()
        await handler.started("ch-1 reattached")
        await peer.push_event("StasisStart", channel="ch-2", app="demo")
        await handler.started("ch-2")
        await peer.push_event("ChannelDtmfReceived", channel="ch-2", payload={"digit": "2"})
        assert await handler.read("ch-2", 1) == ["ChannelDtmfReceived"]
        if stop == "shutdown":
            client.shutdown()
        elif stop == "close":
            client.close()
    assert await handler.finished("ch-1") == []
    assert await handler.finished("ch-1 reattached") == []
    assert await handler.finished("ch-2") == ["ChannelDtmfReceived"]
    assert await asyncio.wait_for(running, WAIT) is None
