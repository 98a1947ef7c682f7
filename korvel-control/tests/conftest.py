"""Fixtures shared by the Python tests: the fake control peer, clients bound to it, the
certificates of a trusted test CA, and fresh interpreters for what lasts for a whole process."""

import datetime
import os
import subprocess
import sys
import textwrap

import pytest

import korvel_control
from peer import TIMEOUT_FACTOR, ControlPeer

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
LOOPBACK_NAMES = "DNS:localhost,IP:127.0.0.1"


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # Ahead of pytest-timeout's own hook, which reads the per-test timeout once.
    if getattr(config.option, "timeout", None):
        config.option.timeout *= TIMEOUT_FACTOR


@pytest.fixture
async def peer():
    async with ControlPeer() as control_peer:
        yield control_peer


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """(certificate, key) PEM files by name, for a test CA that the tests trust.

    The module reads the trusted store (SSL_CERT_FILE) once per process, when it makes its
    first secure connection, so every test that makes one trusts this one CA."""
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
def make_client(peer):
    """ControlClient("demo", "secret", url=peer.url, ...); every client made is closed at
    the end of the test."""
    made = []

    def make(app="demo", token="secret", **options):
        options.setdefault("url", peer.url)
        client = korvel_control.ControlClient(app, token, **options)
        made.append(client)
        return client

    yield make
    for client in made:
        client.close()


@pytest.fixture
def client(make_client):
    return make_client()


@pytest.fixture
def run_script():
    """Runs a script in a fresh interpreter that can import the test peer."""

    def run(code, timeout=60):
        timeout *= TIMEOUT_FACTOR
        path = os.pathsep.join(p for p in (TESTS_DIR, os.environ.get("PYTHONPATH")) if p)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env={**os.environ, "PYTHONPATH": path},
        )

    return run


@pytest.fixture
def start_run():
    """Starts client.run() and returns its future once the run has connected: run() puts
    its handler in place before it returns, and a command sent after it waits for the
    connection, then goes out on it."""

    async def start(client):
        running = client.run()
        await client.command("ready")
        return running

    return start


@pytest.fixture
def connected():
    """connected(client) -> the client once its first connect has succeeded. A reply timeout
    short enough to see run out also bounds the hello, which a busy machine can hold up past
    it; a failed first connect keeps nothing, so the connect is tried again."""
    import asyncio

    from peer import WAIT_SECONDS

    async def connect(client):
        async with asyncio.timeout(WAIT_SECONDS):
            while True:
                try:
                    await client.connect()
                    return client
                except korvel_control.ControlError as error:
                    if not str(error).startswith("timed out awaiting a reply"):
                        raise

    return connect
