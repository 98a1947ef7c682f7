"""The basic flows of both modes on uvloop's event loop: connect, a call, an event, a verb,
a refusal with its code, stop."""

import asyncio

import pytest
import uvloop

from korvel_control import ControlClient, ControlError, ControlServer
from peer import WAIT_SECONDS, ControlPeer, Dialer, refuse


WAIT = WAIT_SECONDS


def run_on_uvloop(main):
    with asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:
        return runner.run(main())


async def serve_one_call(call, seen):
    """Answers, reports the loop it runs on and the first event, tries a refused verb, hangs up."""
    await call.answer()
    seen.put_nowait(type(asyncio.get_running_loop()))
    seen.put_nowait(await call.next_event())
    try:
        await call.hold()
    except ControlError as refused:
        seen.put_nowait((str(refused), refused.code))
    await call.hangup()


def test_client_mode_on_uvloop():
    async def main():
        async with ControlPeer() as peer:
            peer.script("hold", refuse("invalid_state", "not answered yet"))
            client = ControlClient("demo", "secret", url=peer.url)
            seen = asyncio.Queue()

            @client.on_call
            async def on_call(call):
                await serve_one_call(call, seen)

            running = asyncio.ensure_future(client.run())
            assert await client.command("ready") is None
            await peer.push_event("StasisStart", channel="ch-1", payload={"from": "alice"})
            answer = await peer.wait_for("answer")
            assert answer["target"] == {"channel": "ch-1"}
            await peer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"digit": "5"})
            async with asyncio.timeout(WAIT):
                assert await seen.get() is uvloop.Loop
                assert await seen.get() == {"kind": "ChannelDtmfReceived",
                                            "payload": {"digit": "5"}}
                assert await seen.get() == (
                    "control command rejected (InvalidState): not answered yet", "invalid_state")
            await peer.wait_for("hangup")
            client.shutdown()
            assert await asyncio.wait_for(running, WAIT) is None
            client.close()

    run_on_uvloop(main)


def test_server_mode_on_uvloop():
    async def main():
        seen = asyncio.Queue()
        async with ControlServer("demo", "secret", "127.0.0.1:0") as server:

            @server.on_call
            async def on_call(call):
                await serve_one_call(call, seen)

            address = await server.bind()
            serving = asyncio.ensure_future(server.serve())
            async with await Dialer.open(address, "secret") as dialer:
                dialer.script("hold", refuse("invalid_state", "not answered yet"))
                await dialer.push_start("ch-9")
                await dialer.wait_for("answer")
                await dialer.push_event("ChannelDtmfReceived", channel="ch-9",
                                        payload={"digit": "7"})
                async with asyncio.timeout(WAIT):
                    assert await seen.get() is uvloop.Loop
                    assert (await seen.get())["payload"] == {"digit": "7"}
                    assert (await seen.get())[1] == "invalid_state"
                hangup = await dialer.wait_for("hangup")
                assert hangup["target"] == {"channel": "ch-9"}
            serving.cancel()
            with pytest.raises(asyncio.CancelledError):
                await serving

    run_on_uvloop(main)
