"""The README's logging set-up as written, in a fresh interpreter: `basicConfig` at INFO on
the root logger, the module's own loggers left alone, before or after the import."""

import re

import pytest

SCRIPT = """
import asyncio
import logging
import sys

from log_fixtures import Written

sys.stderr = Written(sys.stderr)
if {configure_first!r}:
    logging.basicConfig(level=logging.INFO)
import korvel_control
if not {configure_first!r}:
    logging.basicConfig(level=logging.INFO)
from peer import WAIT_SECONDS, ControlPeer, Dialer, refuse

written = sys.stderr.wait_for


async def main():
    async with ControlPeer() as peer:
        client = korvel_control.ControlClient("demo", "secret", url=peer.url, reconnect_backoff_ms=50)
        running = client.run()
        await client.command("ready")
        await written("control: handshake complete")
        peer.script("resync", refuse("unavailable", "busy"))
        await peer.drop()
        await written("control: resync after reconnect failed")
        client.close()
        await running

    server = korvel_control.ControlServer("demo", "secret", "127.0.0.1:0")
    address = await server.bind()
    serving = server.serve()
    dialer = await Dialer.open(address, "secret")
    await written("control: per-call dial accepted")
    await dialer.close()
    serving.cancel()
    server.close()


asyncio.run(main())
"""


@pytest.mark.parametrize("configure_first", [True, False], ids=["before_import", "after_import"])
def test_basic_config_at_info_shows_handshakes_failed_resyncs_and_accepted_dials(run_script, configure_first):
    done = run_script(SCRIPT.format(configure_first=configure_first))
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert "INFO:korvel_control.client:control: handshake complete app=demo protocol=1" in lines, done.stderr
    assert (
        'WARNING:korvel_control.client:control: resync after reconnect failed '
        'error="control command rejected (Unavailable): busy"'
    ) in lines, done.stderr
    assert any(
        re.fullmatch(r"INFO:korvel_control\.server:control: per-call dial accepted peer=127\.0\.0\.1:\d+", line)
        for line in lines
    ), done.stderr
    # Nothing below INFO: the module's loggers take the root's level.
    assert all(line.startswith(("INFO:", "WARNING:")) for line in lines), done.stderr
    assert "secret" not in done.stderr
