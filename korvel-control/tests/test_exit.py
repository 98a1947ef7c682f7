"""A process that exits while the module still has work in flight (a run, handlers,
commands waiting for replies) exits cleanly: status 0, no crash, no hang."""

import subprocess

import pytest

from peer import TIMEOUT_FACTOR

CLIENT_SCRIPT = """
import asyncio
import functools
import os
import ssl
import sys
import threading
import time

WAY = {way!r}
PAUSE = {pause!r}
CERTIFICATES = {certificates!r}

if CERTIFICATES:
    # OpenSSL started before the module is imported, as an application's own TLS or hashlib
    # does: its clean-up at exit is then registered ahead of the module's.
    server_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server_tls.load_cert_chain(CERTIFICATES["cert"], CERTIFICATES["key"])
    os.environ["SSL_CERT_FILE"] = CERTIFICATES["ca"]

import korvel_control
import peer as peer_module
from peer import NO_REPLY, ControlPeer, ok

if CERTIFICATES:
    peer_module.serve = functools.partial(peer_module.serve, ssl=server_tls)
    ControlPeer.url = property(lambda peer: f"wss://{{peer.host}}:{{peer.port}}{{peer.path}}")


def start_loop_thread():
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    return loop


async def in_flight(peer, client, plain):
    entered = asyncio.Event()
    loop = asyncio.get_running_loop()

    if plain:
        def handle(call):
            loop.call_soon_threadsafe(entered.set)
            call.answer()
            time.sleep(30)
    else:
        async def handle(call):
            entered.set()
            call.answer()
            await asyncio.sleep(30)

    client.on_call(handle)
    client.run()
    await client.command("ready")
    await peer.push_event("StasisStart", channel="ch-1")
    await entered.wait()
    peer.script("silent", NO_REPLY)
    for _ in range(3):
        client.command("silent")
        client.describe()
    await peer.wait_for("silent", count=3)
    await asyncio.sleep(PAUSE)


async def main_loop_exit(plain):
    peer = await ControlPeer().start()
    client = korvel_control.ControlClient("demo", "secret", url=peer.url)
    await in_flight(peer, client, plain)
    sys.exit(0)


async def peer_in_thread():
    peer = await ControlPeer().start()
    for verb in ("silent", "describe", "answer"):
        peer.on(verb, ok({{"late": True}}, delay=PAUSE))
    return peer


if WAY in ("sys_exit", "plain_handler"):
    asyncio.run(main_loop_exit(plain=WAY == "plain_handler"))
elif WAY == "script_end":
    loop = start_loop_thread()
    peer = asyncio.run_coroutine_threadsafe(ControlPeer().start(), loop).result(10)
    client = korvel_control.ControlClient("demo", "secret", url=peer.url)
    asyncio.run_coroutine_threadsafe(in_flight(peer, client, plain=False), loop).result(10)
elif WAY == "replies_during_exit":
    # Replies arrive, on another thread's loop, while this one is exiting.
    peer_loop = start_loop_thread()
    peer = asyncio.run_coroutine_threadsafe(peer_in_thread(), peer_loop).result(10)

    async def main():
        client = korvel_control.ControlClient("demo", "secret", url=peer.url)
        client.on_call(lambda call: call.answer())
        client.run()
        await client.command("ready")
        for _ in range(5):
            client.command("silent")
            client.describe()
        asyncio.run_coroutine_threadsafe(peer.push_event("StasisStart", channel="ch-1"), peer_loop)
        sys.exit(0)

    asyncio.run(main())
"""


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A CA, and a certificate it issued for 127.0.0.1 with its key, as PEM files."""
    folder = tmp_path_factory.mktemp("tls")
    files = {name: str(folder / f"{name}.pem") for name in ("ca", "ca_key", "cert", "key", "request")}
    extensions = folder / "extensions.cnf"
    extensions.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    commands = [
        ["openssl", "req", "-x509", *new_key, "-keyout", files["ca_key"], "-out", files["ca"],
         "-days", "2", "-subj", "/CN=korvel test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
        ["openssl", "req", "-new", *new_key, "-keyout", files["key"], "-out", files["request"],
         "-subj", "/CN=127.0.0.1"],
        ["openssl", "x509", "-req", "-in", files["request"], "-CA", files["ca"], "-CAkey",
         files["ca_key"], "-CAcreateserial", "-out", files["cert"], "-days", "2",
         "-extfile", str(extensions)],
    ]
    for command in commands:
        subprocess.run(command, check=True, capture_output=True, timeout=60 * TIMEOUT_FACTOR)
    return {name: files[name] for name in ("ca", "cert", "key")}


# -- server mode: live per-call connections and their calls' commands in flight ------------

SERVER_SCRIPT = """
import asyncio
import sys
import threading
import time

import korvel_control
from peer import NO_REPLY, Dialer, ok

WAY = {way!r}
PAUSE = {pause!r}
CALLS = 2


def start_loop_thread():
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    return loop


async def serving(plain):
    server = korvel_control.ControlServer("demo", "secret", bind="127.0.0.1:0")
    entered = asyncio.Queue()
    loop = asyncio.get_running_loop()

    if plain:
        def handle(call):
            loop.call_soon_threadsafe(entered.put_nowait, call)
            call.answer()
            time.sleep(30)
    else:
        async def handle(call):
            entered.put_nowait(call)
            call.answer()
            await asyncio.sleep(30)

    server.on_call(handle)
    await server.bind()
    server.serve()
    return server, entered


async def in_flight(plain):
    server, entered = await serving(plain)
    dialers = []
    for index in range(CALLS):
        dialer = await Dialer.open(server.local_addr, "secret")
        dialers.append(dialer)
        for verb in ("silent", "get_header"):
            dialer.on(verb, NO_REPLY)
        await dialer.push_start(f"ch-{{index}}")
        call = await entered.get()
        call.next_event()
        for _ in range(3):
            call.command("silent")
            call.get_header("X-Waiting")
        await dialer.wait_for("silent", count=3)
    await asyncio.sleep(PAUSE)
    return server, dialers


async def main_loop_exit(plain):
    kept = await in_flight(plain)
    sys.exit(0)


async def dial_in(address, channel):
    dialer = await Dialer.open(address, "secret")
    for verb in ("silent", "get_header", "answer"):
        dialer.on(verb, ok({{"value": "late"}}, delay=PAUSE))
    await dialer.push_start(channel)
    return dialer


if WAY in ("sys_exit", "plain_handler"):
    asyncio.run(main_loop_exit(plain=WAY == "plain_handler"))
elif WAY == "script_end":
    loop = start_loop_thread()
    kept = asyncio.run_coroutine_threadsafe(in_flight(plain=False), loop).result(10)
elif WAY == "replies_during_exit":
    # Replies arrive, on another thread's loop, while this one is exiting.
    dialer_loop = start_loop_thread()

    async def main():
        server = korvel_control.ControlServer("demo", "secret", bind="127.0.0.1:0")
        calls = asyncio.Queue()

        @server.on_call
        async def handle(call):
            call.answer()
            await calls.put(call)

        address = await server.bind()
        server.serve()
        first = asyncio.run_coroutine_threadsafe(dial_in(address, "ch-0"), dialer_loop)
        call = await calls.get()
        for _ in range(5):
            call.command("silent")
            call.get_header("X-Waiting")
        call.next_event()
        asyncio.run_coroutine_threadsafe(dial_in(address, "ch-1"), dialer_loop)
        sys.exit(0)

    asyncio.run(main())
"""


# (script, way, over wss); each exits at every pause after its work is in flight.
EXITS = [
    pytest.param(CLIENT_SCRIPT, "sys_exit", False, id="client-sys_exit"),
    pytest.param(CLIENT_SCRIPT, "plain_handler", False, id="client-plain_handler"),
    pytest.param(CLIENT_SCRIPT, "script_end", False, id="client-script_end"),
    pytest.param(CLIENT_SCRIPT, "replies_during_exit", False, id="client-replies_during_exit"),
    # The connection lanes are inside OpenSSL while the process exits.
    pytest.param(CLIENT_SCRIPT, "sys_exit", True, id="client-sys_exit_over_wss"),
    pytest.param(CLIENT_SCRIPT, "replies_during_exit", True, id="client-replies_during_exit_over_wss"),
    pytest.param(SERVER_SCRIPT, "sys_exit", False, id="server-sys_exit"),
    pytest.param(SERVER_SCRIPT, "plain_handler", False, id="server-plain_handler"),
    pytest.param(SERVER_SCRIPT, "script_end", False, id="server-script_end"),
    pytest.param(SERVER_SCRIPT, "replies_during_exit", False, id="server-replies_during_exit"),
]


@pytest.mark.parametrize("pause", [0.0, 0.001, 0.01, 0.03, 0.05])
@pytest.mark.parametrize("script, way, secure", EXITS)
def test_exiting_with_work_in_flight_is_clean(run_script, request, script, way, secure, pause):
    tls = request.getfixturevalue("certificates") if secure else None
    result = run_script(script.format(way=way, pause=pause, certificates=tls), timeout=60)
    assert result.returncode == 0, f"status {result.returncode}\n{result.stderr}"
    for fault in ("Fatal Python error", "Segmentation fault", "AddressSanitizer", "terminate called"):
        assert fault not in result.stderr, result.stderr
