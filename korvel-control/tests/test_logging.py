"""The protocol client's diagnostics as records of the logging module: loggers, levels,
message text and fields, no secret in any record, and DEBUG on a busy client."""

import asyncio
import logging
import sys
import threading

import pytest

from korvel_control import ControlServer
from log_fixtures import collecting
from peer import WAIT_SECONDS, DialRefused, Dialer

TOKEN = "tok-5f1c9e-never-logged"
WAIT = WAIT_SECONDS


@pytest.fixture
async def logs():
    """The records at DEBUG; nothing in them may carry the token."""
    with collecting() as collector:
        yield collector
    for record in collector.snapshot():
        assert TOKEN not in record.getMessage()
        assert all(TOKEN not in str(value) for value in record.fields.values())


@pytest.fixture
def token_client(make_client):
    return make_client(token=TOKEN, reconnect_backoff_ms=50)


def expect(record, logger, level, message, fields):
    assert (record.name, record.levelno, record.levelname) == (
        logger, level, logging.getLevelName(level))
    assert record.getMessage().startswith(message)
    assert record.fields == fields
    assert list(record.fields) == list(fields)


async def test_a_handshake_is_reported_at_info_with_its_app_and_protocol(peer, token_client, logs):
    await token_client.connect()
    [record] = await logs.wait_for("control: handshake complete")
    expect(record, "korvel_control.client", logging.INFO, "control: handshake complete",
           {"app": "demo", "protocol": "1"})
    assert record.getMessage() == "control: handshake complete app=demo protocol=1"


async def test_a_dropped_connection_and_a_failed_reconnect_are_warnings(peer, token_client, logs):
    running = asyncio.ensure_future(token_client.run())
    await peer.wait_for("hello")
    # The first session may close before the loop watches it, and is then replaced without
    # a warning; a session the loop made itself (the one that sent resync) is always watched.
    await peer.drop()
    await peer.wait_for("resync")
    await peer.drop()
    [closed, *_] = await logs.wait_for("control: connection closed \u2014 reconnecting")
    expect(closed, "korvel_control.client", logging.WARNING,
           "control: connection closed \u2014 reconnecting", {})
    assert closed.getMessage() == "control: connection closed \u2014 reconnecting"
    await peer.wait_for("resync", count=2)

    await peer.stop()
    [failed] = await logs.wait_for("control: reconnect failed \u2014 backing off")
    assert failed.name == "korvel_control.client" and failed.levelno == logging.WARNING
    error = failed.fields["error"]
    assert list(failed.fields) == ["error"] and error
    # A plain basicConfig line shows the error; its text has blanks and nothing to escape.
    assert " " in error and not any(c in error for c in '"\\\t\r\n')
    assert failed.getMessage() == f'control: reconnect failed \u2014 backing off error="{error}"'
    token_client.shutdown()
    assert await asyncio.wait_for(running, WAIT) is None


async def test_a_malformed_inbound_frame_is_a_warning_with_the_reader_error(
        peer, token_client, logs):
    await token_client.connect()
    await peer.connections[-1].send("{not json")
    [record] = await logs.wait_for("control: malformed inbound frame")
    assert (record.name, record.levelno) == ("korvel_control.session", logging.WARNING)
    assert record.getMessage().startswith("control: malformed inbound frame \u2014 dropping error=")
    assert list(record.fields) == ["error"] and record.fields["error"]
    assert await token_client.command("ping") is None


async def test_a_call_without_a_handler_is_dropped_at_debug(peer, token_client, logs):
    await token_client.connect()
    await peer.push_event("StasisStart", channel="ch-7", payload={"from": "alice"})
    [record] = await logs.wait_for("control(sip): no handler/stream")
    expect(record, "korvel_control.sip", logging.DEBUG,
           "control(sip): no handler/stream \u2014 call dropped", {"channel": "ch-7"})
    assert record.getMessage() == "control(sip): no handler/stream \u2014 call dropped channel=ch-7"


@pytest.mark.parametrize(
    "channel, written",
    [
        ("ch-7", "channel=ch-7"),
        ("caf\u00e9:42/x", "channel=caf\u00e9:42/x"),
        ("", 'channel=""'),
        ("None", 'channel="None"'),
        ("two words", 'channel="two words"'),
        ("k=v", 'channel="k=v"'),
        ('say "hi"', 'channel="say \\"hi\\""'),
        ("back\\slash", 'channel="back\\\\slash"'),
        ("tab\there", 'channel="tab\\there"'),
        ("line\nfeed\rreturn", 'channel="line\\nfeed\\rreturn"'),
    ],
)
async def test_a_field_value_stands_bare_only_when_it_reads_back_as_one_word(
        peer, token_client, logs, channel, written):
    await token_client.connect()
    await peer.push_event("StasisStart", channel=channel)
    [record] = await logs.wait_for("control(sip): no handler/stream")
    assert record.fields == {"channel": channel}
    assert record.getMessage() == "control(sip): no handler/stream \u2014 call dropped " + written


async def test_a_frame_of_unknown_type_reports_its_empty_optional_as_none(
        peer, token_client, logs):
    await token_client.connect()
    await peer.push_raw([1, 2])
    await peer.push_raw({"type": "gossip"})
    missing, named = await logs.wait_for("control: ignoring frame of unknown type", 2)
    assert missing.fields == {"other": None}
    assert missing.getMessage() == "control: ignoring frame of unknown type other=None"
    assert named.fields == {"other": "gossip"}


async def test_a_refused_dial_in_server_mode_is_a_warning_then_a_debug(logs):
    server = ControlServer("demo", TOKEN, "127.0.0.1:0")
    address = await server.bind()
    serving = server.serve()
    try:
        [listening] = await logs.wait_for("control: per-call-connect server listening")
        assert listening.name == "korvel_control.server" and listening.levelno == logging.INFO
        assert listening.fields == {"listen": "127.0.0.1:0", "app": "demo"}

        with pytest.raises(DialRefused):
            await Dialer.open(address, authorization="Bearer wrong-" + TOKEN)
        [refused] = await logs.wait_for("control: per-call dial presented a bad/missing token")
        expect(refused, "korvel_control.server", logging.WARNING,
               "control: per-call dial presented a bad/missing token", {})
        [rejected] = await logs.wait_for("control: rejected per-call dial")
        assert (rejected.name, rejected.levelno) == ("korvel_control.server", logging.DEBUG)
        assert list(rejected.fields) == ["peer", "error"]
        assert rejected.fields["peer"].startswith("127.0.0.1:")
    finally:
        serving.cancel()
        server.close()


async def test_levels_follow_the_logging_configuration_as_it_changes(peer, token_client, logs):
    logger = logging.getLogger("korvel_control")
    logger.setLevel(logging.INFO)
    await token_client.connect()
    assert await token_client.command("first") is None
    await logs.wait_for("control: handshake complete")

    logging.getLogger("korvel_control.session").setLevel(5)
    assert await token_client.command("second") is None
    [sent] = await logs.wait_for("control: sending command")
    expect(sent, "korvel_control.session", 5, "control: sending command", {"id": "c-3"})
    assert sent.levelname == "Level 5"

    logging.disable(logging.CRITICAL)
    try:
        assert await token_client.command("third") is None
    finally:
        logging.disable(logging.NOTSET)
        logging.getLogger("korvel_control.session").setLevel(logging.NOTSET)
    assert await token_client.command("fourth") is None
    # Records reach logging in the order they were made: once a warning made after the
    # fourth reply is in, a record of any command before it would be too.
    await peer.connections[-1].send("{not json")
    await logs.wait_for("control: malformed inbound frame")
    assert [r.fields["id"] for r in logs.with_text("control: sending command")] == ["c-3"]


async def test_a_level_that_cannot_be_read_is_reported_and_the_record_goes_on(
        peer, token_client, logs, monkeypatch):
    await token_client.connect()
    session = logging.getLogger("korvel_control.session")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    # Unreadable once, on this thread, where the command is sent; the drainer reads it.
    here, asked = threading.get_ident(), session.isEnabledFor
    failed = []

    def unreadable_once(level):
        if threading.get_ident() == here and not failed:
            failed.append(level)
            raise LookupError("no level today")
        return asked(level)

    monkeypatch.setattr(session, "isEnabledFor", unreadable_once)
    session.setLevel(5)
    try:
        assert await token_client.command("ping") is None
        [sent] = await logs.wait_for("control: sending command")
    finally:
        session.setLevel(logging.NOTSET)
    expect(sent, "korvel_control.session", 5, "control: sending command", {"id": "c-2"})
    assert failed == [5]
    [failure] = reported
    assert failure.err_msg == "Exception ignored while reading the korvel_control log levels"
    assert isinstance(failure.exc_value, LookupError)


async def test_trace_on_a_busy_client_loses_no_record(peer, token_client, logs):
    logging.getLogger("korvel_control").setLevel(5)
    await token_client.connect()
    tasks, each = 50, 40

    async def worker():
        for _ in range(each):
            assert await token_client.command("ping") is None

    async with asyncio.timeout(6 * WAIT):
        await asyncio.gather(*(worker() for _ in range(tasks)))
    sent = await logs.wait_for("control: sending command", tasks * each + 1)
    ids = [r.fields["id"] for r in sent]
    assert sorted(ids, key=lambda i: int(i[2:])) == [f"c-{n}" for n in range(1, tasks * each + 2)]


def test_with_logging_unconfigured_warnings_reach_stderr_and_nothing_after_the_exit_hook(
        run_script):
    done = run_script(
        f"""
        import asyncio, logging
        import korvel_control
        from peer import ControlPeer

        async def main():
            async with ControlPeer() as peer:
                client = korvel_control.ControlClient("demo", {TOKEN!r}, url=peer.url)
                await client.connect()
                await peer.connections[-1].send("{{not json")
                assert await client.command("after-the-warning") is None
                # Records queued at the hook are handed over by the hook itself.
                korvel_control._mark_interpreter_going_away()
                print("hook done", flush=True)
                await peer.connections[-1].send("{{still not json")
                try:
                    await client.command("after-the-hook")
                except korvel_control.ControlError:
                    pass
                client.close()

        asyncio.run(main())
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "hook done\n"
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("control: malformed inbound frame \u2014 dropping error=")
    assert TOKEN not in done.stderr
