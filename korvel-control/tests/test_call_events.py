"""Call.next_event: a call's events in arrival order, one reader at a time, until the
stream ends."""

import asyncio
import json
import threading

from call_fixtures import client_calls, open_line  # noqa: F401
from peer import WAIT_SECONDS, event_frame


async def test_events_come_in_order_then_the_end(open_line):
    line = await open_line("ch-1", payload={"from": "alice"})
    call = line.call
    await line.push("ChannelDtmfReceived", {"digit": "5", "duration_ms": 120})
    await line.push("RecordingFinished", {"path": "/rec/1.wav", "reason": "stopped"})
    await line.push("ChannelStateChange")
    await line.push("StasisEnd", {"reason": "hangup"})
    assert await call.next_event() == {"kind": "ChannelDtmfReceived", "payload": {"digit": "5", "duration_ms": 120}}
    assert await call.next_event() == {"kind": "RecordingFinished", "payload": {"path": "/rec/1.wav", "reason": "stopped"}}
    assert await call.next_event() == {"kind": "ChannelStateChange", "payload": None}
    assert await call.next_event() == {"kind": "StasisEnd", "payload": {"reason": "hangup"}}
    assert await call.next_event() is None
    assert await call.next_event() is None


async def test_payload_dicts_list_their_keys_sorted(open_line):
    line = await open_line()
    await line.dialer.connection.send('{"type":"event","event":"X","channel":"ch-1","payload":{"z":1,"a":2}}')
    event = await line.call.next_event()
    assert list(event) == ["kind", "payload"]
    assert list(event["payload"]) == ["a", "z"]


async def test_readers_waiting_together_are_served_in_the_order_they_asked(open_line):
    line = await open_line()
    call = line.call
    # Many readers at once, since their bodies start on different runtime threads.
    for round_ in range(20):
        readers = [asyncio.ensure_future(call.next_event()) for _ in range(100)]
        for reader in range(100):
            await line.push("ChannelDtmfReceived", {"round": round_, "reader": reader})
        results = await asyncio.wait_for(asyncio.gather(*readers), WAIT_SECONDS)
        assert [event["payload"] for event in results] == [{"round": round_, "reader": r} for r in range(100)]


async def test_a_reader_pending_at_the_end_gets_the_last_event_and_the_next_none(open_line):
    line = await open_line()
    first, second = line.call.next_event(), line.call.next_event()
    await line.push("StasisEnd")
    assert await first == {"kind": "StasisEnd", "payload": None}
    assert await second is None


async def test_a_cancelled_reader_gives_up_its_place_and_loses_no_event(open_line):
    line = await open_line()
    call = line.call
    # Cancelled while first in line, waiting at the queue, and while behind another reader.
    # A reader takes its place as it is called; the module's done callback, added then,
    # runs before a later waiter on the cancelled reader is told, so once that waiter is
    # back the reader has left the line.
    waiting = call.next_event()
    assert not waiting.done()
    waiting.cancel()
    await asyncio.wait([waiting])
    front, behind, last = call.next_event(), call.next_event(), call.next_event()
    behind.cancel()
    await asyncio.wait([behind])
    await line.push("ChannelDtmfReceived", {"digit": "1"})
    await line.push("ChannelDtmfReceived", {"digit": "2"})
    assert (await front)["payload"] == {"digit": "1"}
    assert (await last)["payload"] == {"digit": "2"}
    assert waiting.cancelled() and behind.cancelled()


async def test_wait_for_timing_out_leaves_the_event_for_the_next_reader(open_line):
    line = await open_line()
    for _ in range(3):
        try:
            await asyncio.wait_for(line.call.next_event(), 0.01)
        except TimeoutError:
            pass
    await line.push("PlayFinished", {"id": "p-1"})
    assert await asyncio.wait_for(line.call.next_event(), WAIT_SECONDS) == {"kind": "PlayFinished", "payload": {"id": "p-1"}}


def push_without_yielding(dialer, *frames):
    """The frames in one write, without letting this loop run."""
    for frame in frames:
        dialer.connection.protocol.send_text(json.dumps(frame).encode())
    dialer.connection.transport.write(b"".join(dialer.connection.protocol.data_to_send()))


async def test_an_event_handed_to_a_reader_cancelled_meanwhile_goes_to_the_next(open_line):
    line = await open_line()
    reader = line.call.next_event()
    # A reader on a loop of its own asks behind the first: once it holds the second event,
    # the first event has been handed to the first reader, whose loop this test holds.
    other_loop = asyncio.new_event_loop()
    thread = threading.Thread(target=other_loop.run_forever, daemon=True)
    thread.start()
    try:
        async def read_next():
            return await line.call.next_event()

        behind = asyncio.run_coroutine_threadsafe(read_next(), other_loop)
        played = [event_frame("PlayFinished", channel="ch-1", payload={"id": f"p-{n}"}) for n in (1, 2)]
        push_without_yielding(line.dialer, *played)
        assert behind.result(10) == {"kind": "PlayFinished", "payload": {"id": "p-2"}}
        reader.cancel()
    finally:
        other_loop.call_soon_threadsafe(other_loop.stop)
        await asyncio.to_thread(thread.join)
        other_loop.close()
    assert await asyncio.wait_for(line.call.next_event(), WAIT_SECONDS) == {"kind": "PlayFinished", "payload": {"id": "p-1"}}
    assert reader.cancelled()


async def test_a_second_start_of_the_channel_ends_the_first_stream(open_line):
    first = await open_line("ch-1")
    await first.push("ChannelDtmfReceived", {"digit": "1"})
    # The reply comes after the event on the same connection, so the event is queued.
    await first.call.command("sync")
    second = await open_line("ch-1")
    await second.push("ChannelDtmfReceived", {"digit": "2"})
    assert (await first.call.next_event())["payload"] == {"digit": "1"}
    assert await first.call.next_event() is None
    assert (await second.call.next_event())["payload"] == {"digit": "2"}
    # The first call still sends for its channel, over its own connection.
    await first.call.hangup()
    assert first.last_command()["verb"] == "hangup"
    assert first.last_command()["target"] == {"channel": "ch-1"}


async def test_a_reattached_call_starts_a_new_stream_and_ends_the_old_one(peer, client_calls):
    await peer.push_event("StasisStart", channel="ch-1", sip_call_id="sip-1", call_id="call-1", app="demo")
    old = await client_calls.call_for("ch-1")
    await peer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"digit": "1"})
    await old.command("sync")
    peer.resync_channels = [{"channel": "ch-1", "state": "Up", "vars": {"lang": "fr"}}]
    await peer.drop()

    new = await client_calls.call_for("ch-1")
    assert new.is_reattached is True
    assert (new.app, new.call_id, new.sip_call_id) == (None, "", "")
    assert new.payload == {"call_id": "", "channel": "ch-1", "sip_call_id": "", "state": "Up", "vars": {"lang": "fr"}}
    assert repr(new) == 'Call(channel_id="ch-1", sip_call_id=Some(""), reattached=true)'

    assert (await old.next_event())["payload"] == {"digit": "1"}
    assert await old.next_event() is None
    await peer.push_event("ChannelHangupRequest", channel="ch-1")
    assert await new.next_event() == {"kind": "ChannelHangupRequest", "payload": None}
    assert old.channel_id == "ch-1" and old.is_reattached is False


def test_after_the_exit_hook_nothing_more_is_turned_into_python(run_script):
    completed = run_script(
        """
        import asyncio, json
        import korvel_control
        from peer import WAIT_SECONDS, Dialer, ok

        async def main():
            server = korvel_control.ControlServer("demo", "secret", bind="127.0.0.1:0")
            calls = asyncio.Queue()

            @server.on_call
            async def hand_over(call):
                await calls.put(call)

            await server.bind()
            serving = asyncio.ensure_future(server.serve())
            dialer = await Dialer.open(server.local_addr, "secret")
            await dialer.push_start("ch-1")
            call = await calls.get()
            dialer.on("get_header", ok({"value": "x"}))
            dialer.on("bridge", ok({"state": "bridging"}))
            pending = call.next_event()
            korvel_control._mark_interpreter_going_away()
            await dialer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"digit": "1"})
            await dialer.push_event("StasisEnd", channel="ch-1")
            starts = {
                "pending next_event": lambda: pending,
                "next_event at StasisEnd": call.next_event,
                "next_event at the end": call.next_event,
                "bridge": lambda: call.bridge("ch-2"),
                "unbridge": call.unbridge,
                "command": lambda: call.command("custom"),
                "route": lambda: call.route(["sip:a"]),
                "dial": lambda: call.dial([{"uri": "sip:a"}]),
                "record_start": call.record_start,
                "get_header": lambda: call.get_header("X"),
                "answer": call.answer,
            }
            outcomes = {}
            for name, start in starts.items():
                try:
                    outcomes[name] = ["value", await asyncio.wait_for(start(), WAIT_SECONDS)]
                except korvel_control.ControlError as error:
                    outcomes[name] = ["error", str(error), hasattr(error, "code")]
            print(json.dumps(outcomes))
            await dialer.close()
            server.close()
            serving.cancel()

        asyncio.run(main())
        """
    )
    assert completed.returncode == 0, completed.stderr
    outcomes = json.loads(completed.stdout.splitlines()[-1])
    gone = ["error", "the Python interpreter shut down while this command was in flight", False]
    for name in ("pending next_event", "next_event at StasisEnd", "next_event at the end",
                 "bridge", "unbridge", "command", "route", "dial", "record_start"):
        assert outcomes[name] == gone, name
    # Bodies that build nothing in Python still complete.
    assert outcomes["get_header"] == ["value", "x"]
    assert outcomes["answer"] == ["value", None]
