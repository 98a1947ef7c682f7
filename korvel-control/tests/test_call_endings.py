"""A call the server no longer holds ends for its handler: after a reconnect whose resync
leaves it out, and for every call once the client stops for good. A handler that reads its
events until None then returns."""

import asyncio
import collections
import logging

import pytest

import korvel_control
from log_fixtures import logs  # noqa: F401

WAIT = 10
NOT_HELD = "control(sip): channel not held after resync \u2014 call ended"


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
