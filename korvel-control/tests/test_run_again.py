"""An HTTP answer to the upgrade ends run(); an application behind a proxy that answers 503
while the server restarts runs again after a back-off of its own, as the README shows."""

import asyncio

import pytest

from korvel_control import ControlError
from peer import WAIT_SECONDS


@pytest.mark.parametrize("status", [401, 404, 503])
async def test_an_http_answer_to_the_upgrade_ends_run_with_unauthorized(peer, client, status):
    peer.refuse_status = status
    with pytest.raises(ControlError) as raised:
        await asyncio.wait_for(client.run(), WAIT_SECONDS)
    assert str(raised.value) == f"unauthorized: the control token was rejected (HTTP {status})"


async def test_an_application_runs_again_once_the_proxy_stops_answering_503(peer, client):
    peer.refuse_status = 503
    refusals = []

    @client.on_call
    async def on_call(call):
        client.shutdown()

    # The README's loop, with the back-off where the test lets the server come back.
    async def run_through_restarts():
        while True:
            try:
                await client.run()
                return
            except ControlError as refused:
                if "(HTTP 503)" not in str(refused):
                    raise
                refusals.append(str(refused))
                peer.refuse_status = None

    running = asyncio.ensure_future(run_through_restarts())
    await peer.wait_connections(1)
    await peer.wait_for("hello")
    await peer.push_event("StasisStart", channel="ch-1")
    await asyncio.wait_for(running, WAIT_SECONDS)
    assert refusals == ["unauthorized: the control token was rejected (HTTP 503)"]
    assert [request.path for request in peer.requests] == ["/control/ws", "/control/ws"]
