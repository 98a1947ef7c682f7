"""Secure connections as a Python user meets them: a certificate that the trusted CA issued
for the host connects, and every other is refused with a ControlError naming the reason."""

import ssl

import pytest

from korvel_control import ControlClient, ControlError
from peer import ControlPeer

REFUSED = "websocket error: certificate verify failed (SSL routines): "


@pytest.fixture
async def serve_with(certificates):
    """A peer serving wss with the named certificate; the client dials it as `host`."""
    peers, clients = [], []

    async def serve(name, host):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificates[name])
        peer = await ControlPeer(ssl=context).start()
        peers.append(peer)
        client = ControlClient("demo", "secret", url=f"wss://{host}:{peer.port}{peer.path}")
        clients.append(client)
        return peer, client

    yield serve
    for client in clients:
        client.close()
    for peer in peers:
        await peer.stop()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
async def test_a_certificate_the_trusted_ca_issued_for_the_host_connects(serve_with, host):
    peer, client = await serve_with("trusted", host)
    assert await client.command("ping") is None
    assert [frame["verb"] for frame in peer.frames] == ["hello", "ping"]


@pytest.mark.parametrize(
    "name, host, reason",
    [
        pytest.param("other_host", "localhost", "hostname mismatch", id="another_host_name"),
        pytest.param("self_signed", "127.0.0.1", "self-signed certificate", id="self_signed"),
        pytest.param("expired", "127.0.0.1", "certificate has expired", id="expired"),
    ],
)
async def test_a_refused_certificate_raises_a_control_error_naming_the_reason(serve_with, name, host, reason):
    peer, client = await serve_with(name, host)
    with pytest.raises(ControlError) as raised:
        await client.connect()
    assert str(raised.value) == REFUSED + reason
    assert raised.value.code is None
    assert peer.frames == []
