"""A ControlServer's calls: the reply timeout it was given, and the end of a call whose
per-call connection closes."""

import asyncio

import pytest

from call_fixtures import Lines, open_line  # noqa: F401
from korvel_control import ControlError
from peer import NO_REPLY, WAIT_SECONDS

WAIT = WAIT_SECONDS


@pytest.mark.parametrize("reply_timeout_ms, shown", [(1500, "1.5s"), (250, "250ms"), (0, "0ns")])
async def test_a_servers_reply_timeout_bounds_the_verbs_of_its_calls(reply_timeout_ms, shown):
    lines = await Lines(reply_timeout_ms=reply_timeout_ms).start()
    try:
        line = await lines.open("ch-1")
        line.dialer.script("answer", NO_REPLY)
        with pytest.raises(ControlError) as raised:
            await asyncio.wait_for(line.call.answer(), WAIT)
        assert str(raised.value) == f"timed out awaiting a reply after {shown}"
        assert raised.value.code is None
        # Only the command failed: the connection goes on.
        await line.push("ChannelDtmfReceived", {"digit": "1"})
        assert (await asyncio.wait_for(line.call.next_event(), WAIT))["payload"] == {"digit": "1"}
    finally:
        await lines.stop()


async def close_cleanly(line):
    await line.dialer.close()


async def drop_the_transport(line):
    line.dialer.connection.transport.abort()
    await line.dialer.close()


@pytest.mark.parametrize("close", [close_cleanly, drop_the_transport])
async def test_a_closed_per_call_connection_ends_its_calls_events(open_line, close):
    line = await open_line("ch-1")
    waiting = line.call.next_event()
    await line.push("ChannelDtmfReceived", {"digit": "1"})
    await line.push("ChannelDtmfReceived", {"digit": "2"})
    # The reply comes behind the events on the connection, so both are queued by then.
    await line.call.command("sync")
    await close(line)
    assert await asyncio.wait_for(waiting, WAIT) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "1"}}
    assert (await asyncio.wait_for(line.call.next_event(), WAIT))["payload"] == {"digit": "2"}
    assert await asyncio.wait_for(line.call.next_event(), WAIT) is None
    assert await asyncio.wait_for(line.call.next_event(), WAIT) is None
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await asyncio.wait_for(line.call.answer(), WAIT)


async def test_a_reader_waiting_when_the_connection_closes_gets_none(open_line):
    line = await open_line("ch-1")
    waiting = line.call.next_event()
    await line.call.command("sync")
    await line.dialer.close()
    assert await asyncio.wait_for(waiting, WAIT) is None
