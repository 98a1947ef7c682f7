"""Secure connections as a Python user meets them: a certificate that the trusted CA issued
for the host connects, and every other is refused with a ControlError naming the reason."""

import datetime
import os
import ssl
import subprocess

import pytest

from korvel_control import ControlClient, ControlError
from peer import ControlPeer

LOOPBACK_NAMES = "DNS:localhost,IP:127.0.0.1"
REFUSED = "websocket error: certificate verify failed (SSL routines): "


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """(certificate, key) PEM files by name, for a test CA that this module's tests trust.

    The module reads the trusted store (SSL_CERT_FILE) once per process, when it makes its
    first secure connection; no test in this process makes one before this module."""
    folder = tmp_path_factory.mktemp("tls")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca, ca_key = folder / "ca.pem", folder / "ca_key.pem"
    openssl("req", "-x509", *new_key, "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=korvel test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")

    now = datetime.datetime.now(datetime.UTC)
    days_from_now = lambda days: (now + datetime.timedelta(days=days)).strftime("%Y%m%d%H%M%SZ")
    valid = ["-days", "2"]
    signed_by_ca = ["-CA", ca, "-CAkey", ca_key]
    servers = {
        "trusted": (LOOPBACK_NAMES, valid, signed_by_ca),
        "other_host": ("DNS:elsewhere.example", valid, signed_by_ca),
        "self_signed": (LOOPBACK_NAMES, valid, []),
        "expired": (LOOPBACK_NAMES, ["-not_before", days_from_now(-2), "-not_after", days_from_now(-1)],
                    signed_by_ca),
    }
    made = {}
    for name, (names, validity, issuer) in servers.items():
        cert, key = folder / f"{name}.pem", folder / f"{name}_key.pem"
        openssl("req", "-x509", *new_key, "-keyout", key, "-out", cert, *issuer, *validity,
                "-subj", "/CN=korvel test server", "-addext", "basicConstraints=critical,CA:FALSE",
                "-addext", f"subjectAltName={names}")
        made[name] = (cert, key)

    previous = os.environ.get("SSL_CERT_FILE")
    os.environ["SSL_CERT_FILE"] = str(ca)
    yield made
    if previous is None:
        del os.environ["SSL_CERT_FILE"]
    else:
        os.environ["SSL_CERT_FILE"] = previous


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
