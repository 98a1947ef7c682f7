"""A simulated korvel control endpoint that plays two callers to the IVR example.

It is the project's test peer (korvel-control/tests/peer.py) with a script on top: once the
application has said hello, it parks one call after another; each caller listens to the
prompt and presses a key (the first 1, the second 9), and the server answers every command
and reports what follows, as korvel would. Every frame is printed as it crosses the wire.

    python3 examples/simulated_server.py [--port 9090]

It prints "listening on URL" once it accepts connections and exits when both calls are over.
"""

import argparse
import asyncio
import json
import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "korvel-control" / "tests"))

from peer import ControlPeer, event_frame  # noqa: E402

APP = "ivr"
CALLERS = [("ch-1001", "alice", "1"), ("ch-1002", "bob", "9")]
PAUSE = 0.3


def show(direction: str, text: str) -> None:
    print(f"{direction}  {text}", flush=True)


class SimulatedKorvel(ControlPeer):
    def default_reply(self, command: dict[str, Any]) -> Any:
        reply = super().default_reply(command)  # type: ignore[no-untyped-call]  # the untyped test peer
        if command.get("verb") == "hello":
            request = self.requests[-1]
            show("--", f"app connected: GET {request.path}, Authorization "
                       f"{request.headers.get('Authorization')!r}, subprotocol "
                       f"{request.headers.get('Sec-WebSocket-Protocol')!r}")
        show("app -> korvel", self.texts[-1])
        show("korvel -> app", json.dumps(reply.frame_for(command)))
        return reply

    async def push(self, event: str, channel: str, payload: dict[str, Any], **members: str) -> None:
        frame = event_frame(event, channel=channel, payload=payload, **members)
        show("korvel -> app", json.dumps(frame))
        await self.push_raw(frame)

    async def command_for(self, channel: str, verbs: set[str]) -> dict[str, Any]:
        def match(frame: dict[str, Any]) -> bool:
            return bool(frame.get("verb") in verbs
                    and (frame.get("target") or {}).get("channel") == channel)

        frame: dict[str, Any] = await self.wait_for(match, timeout=30)
        await asyncio.sleep(PAUSE)
        return frame


async def play_caller(server: SimulatedKorvel, channel: str, name: str, digit: str) -> None:
    await server.push("StasisStart", channel, {"from": f"sip:{name}@example.invalid",
                                               "to": "sip:ivr@example.invalid"},
                      app=APP, call_id=f"call-{channel}", sip_call_id=f"{channel}@example.invalid")
    await server.command_for(channel, {"answer"})
    play = await server.command_for(channel, {"play"})
    prompt = (play.get("args") or {}).get("file")
    await server.push("PlayStarted", channel, {"file": prompt})
    await asyncio.sleep(PAUSE)
    await server.push("PlayFinished", channel, {"file": prompt})
    await asyncio.sleep(PAUSE)
    await server.push("ChannelDtmfReceived", channel, {"digit": digit, "duration_ms": 120})
    last = await server.command_for(channel, {"refer", "hangup"})
    if last["verb"] == "refer":
        refer_to = (last.get("args") or {}).get("to")
        await server.push("TransferProgress", channel, {
            "stage": "progress", "refer_to": refer_to, "status": 180, "reason": "Ringing",
            "attempt": 1})
        await asyncio.sleep(PAUSE)
        await server.push("TransferCompleted", channel, {
            "stage": "completed", "refer_to": refer_to, "status": 200, "reason": "OK",
            "attempt": 1})
        await server.push("StasisEnd", channel, {"cause": "transferred"})
    else:
        await server.push("StasisEnd", channel, {"cause": "normal_clearing"})


async def main() -> None:
    parser = argparse.ArgumentParser(description="A simulated korvel control endpoint.")
    parser.add_argument("--port", type=int, default=9090, help="port on 127.0.0.1 (0: any)")
    options = parser.parse_args()

    async with SimulatedKorvel(port=options.port) as server:
        print(f"listening on {server.url}", flush=True)
        await server.wait_for("hello", timeout=120)
        await asyncio.sleep(PAUSE)
        for channel, name, digit in CALLERS:
            await play_caller(server, channel, name, digit)
            await asyncio.sleep(PAUSE)


if __name__ == "__main__":
    asyncio.run(main())
