"""A client's calls across a reconnect: where their verbs go once the connection is back,
what a verb meets while there is none, and the wait between failed attempts."""

import asyncio
import time

import pytest

from call_fixtures import ClientCalls, client_calls  # noqa: F401
from korvel_control import ControlError
from peer import WAIT_SECONDS, refuse

WAIT = WAIT_SECONDS


class Gate:
    """A standing "hello" answer: refused while closed, noting when each attempt came."""

    def __init__(self, peer):
        self.closed = False
        self.refused_at = []
        peer.on("hello", self.answer)

    def answer(self, frame):
        if not self.closed:
            return None
        self.refused_at.append(time.monotonic())
        return refuse("unavailable", "restarting")


def verbs_on(peer, connection):
    return [(frame["verb"], frame["target"]) for frame in peer.frames_on(connection)]


async def test_verbs_of_the_reattached_and_the_old_call_go_out_on_the_new_connection(peer, client_calls):
    await peer.push_event("StasisStart", channel="ch-1")
    old = await client_calls.call_for("ch-1")
    first = peer.connections[-1]
    peer.resync_channels = [{"channel": "ch-1", "state": "Up"}]
    await peer.drop()
    reattached = await client_calls.call_for("ch-1")
    assert reattached.is_reattached and not old.is_reattached
    second = peer.connections[-1]
    assert second is not first

    assert await reattached.answer() is None
    assert await old.hangup("bye") is None
    channel = {"channel": "ch-1"}
    assert verbs_on(peer, second) == [("hello", None), ("resync", None), ("answer", channel), ("hangup", channel)]
    assert verbs_on(peer, first) == [("hello", None)]


async def test_verbs_while_reconnecting_fail_closed_and_none_waits_for_the_next_connection(peer):
    calls = await ClientCalls(peer, reconnect_backoff_ms=50).start()
    try:
        gate = Gate(peer)
        await peer.push_event("StasisStart", channel="ch-1")
        call = await calls.call_for("ch-1")
        peer.resync_channels = [{"channel": "ch-1"}]
        gate.closed = True
        await peer.drop()
        # Two refused attempts: the loop is reconnecting or backing off, with no session.
        await peer.wait_until(lambda: len(gate.refused_at) >= 2)
        for start in (call.answer, lambda: call.hangup("bye"), lambda: calls.client.command("ping")):
            with pytest.raises(ControlError) as raised:
                await asyncio.wait_for(start(), WAIT)
            assert str(raised.value) == "control connection is closed"
            assert raised.value.code is None

        gate.closed = False
        await calls.call_for("ch-1")
        newest = peer.connections[-1]
        assert await call.command("marker") is None
        assert [verb for verb, _ in verbs_on(peer, newest)] == ["hello", "resync", "marker"]
        assert peer.commands("answer") == peer.commands("hangup") == peer.commands("ping") == []
    finally:
        await calls.stop()


# Above the default back-off, so that a back-off left at its default fails the bound.
BACKOFF_MS = 1500


async def test_failed_reconnects_are_at_least_the_back_off_apart(peer, make_client, start_run):
    client = make_client(reconnect_backoff_ms=BACKOFF_MS)
    gate = Gate(peer)
    running = await start_run(client)
    gate.closed = True
    await peer.drop()
    await peer.wait_until(lambda: len(gate.refused_at) >= 3, timeout=WAIT + 3 * BACKOFF_MS / 1000)
    attempts = gate.refused_at[:3]
    gaps = [later - earlier for earlier, later in zip(attempts, attempts[1:])]
    assert all(gap >= BACKOFF_MS / 1000 for gap in gaps), gaps
    client.shutdown()
    assert await asyncio.wait_for(running, WAIT) is None
