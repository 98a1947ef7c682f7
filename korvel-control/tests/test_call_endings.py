"""A call the server no longer holds ends for its handler: after a reconnect whose resync
leaves it out, and for every call once the client stops for good. A handler that reads its
events until None then returns."""

import asyncio
import collections
import logging
import threading

import pytest

import korvel_control
from peer import WAIT_SECONDS

WAIT = WAIT_SECONDS
NOT_HELD = "control(sip): channel not held after resync \u2014 call ended"


class ReadingHandler:
    """The client's on_call handler: reads each call's events until None, then returns.
    `started(channel)` resolves once a call of that channel reached the handler, and
    `finished(channel)` to the kinds it read once its handler returned; a re-attached call
    goes by "<channel> reattached"."""

    def __init__(self, client):
        loop = asyncio.get_running_loop()
        self._started = collections.defaultdict(loop.create_future)
        self._finished = collections.defaultdict(loop.create_future)

        @client.on_call
        async def read_to_the_end(call):
            name = call.channel_id + (" reattached" if call.is_reattached else "")
            self._started[name].set_result(call)
            kinds = []
            while (event := await call.next_event()) is not None:
                kinds.append(event["kind"])
            self._finished[name].set_result(kinds)

    async def started(self, name):
        return await asyncio.wait_for(asyncio.shield(self._started[name]), WAIT)

    async def finished(self, name):
        return await asyncio.wait_for(asyncio.shield(self._finished[name]), WAIT)

    def has_finished(self, name):
        return self._finished[name].done()


class Records(logging.Handler):
    """The records of the "korvel_control.sip" logger, at INFO and above."""

    def __init__(self):
        super().__init__(logging.NOTSET)
        self.guard = threading.Lock()
        self.records = []

    def emit(self, record):
        with self.guard:
            self.records.append(record)

    async def with_message(self, message, count):
        async with asyncio.timeout(WAIT):
            while True:
                with self.guard:
                    found = [r for r in self.records if r.getMessage().startswith(message)]
                if len(found) >= count:
                    return found
                await asyncio.sleep(0.01)


@pytest.fixture
def sip_records():
    logger = logging.getLogger("korvel_control.sip")
    records = Records()
    saved = logger.level
    logger.addHandler(records)
    logger.setLevel(logging.INFO)
    yield records
    logger.setLevel(saved)
    logger.removeHandler(records)


async def test_a_call_the_resync_leaves_out_ends_and_its_handler_finishes(peer, make_client, start_run, sip_records):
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
    [record] = await sip_records.with_message(NOT_HELD, 1)
    assert (record.levelno, record.fields) == (logging.INFO, {"channel": "gone"})

    await peer.push_event("ChannelHold", channel="kept")
    await client.command("sync")
    assert not handler.has_finished("kept reattached")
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
        await client.command("sync")
        assert not handler.has_finished("ch-2")
        if stop == "shutdown":
            client.shutdown()
        elif stop == "close":
            client.close()
    assert await handler.finished("ch-1") == []
    assert await handler.finished("ch-1 reattached") == []
    assert await handler.finished("ch-2") == ["ChannelDtmfReceived"]
    assert await asyncio.wait_for(running, WAIT) is None
