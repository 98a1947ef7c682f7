"""A small IVR on korvel_control.

Every call the server parks for the application "ivr" is answered and hears a welcome prompt.
The caller then presses a key: 1 blind-transfers the call to the sales queue, any other key
(or none within ten seconds) ends it with a hang-up.

    python3 examples/ivr.py [--url URL] [--token TOKEN] [--calls N]

Without --url the client dials its default control endpoint on this machine. --calls makes
the program stop after that many calls, which the scripted demonstration (scripts/example)
uses; without it the IVR serves calls until it is interrupted.
"""

import argparse
import asyncio
import sys
from typing import Any

from korvel_control import Call, ControlClient, ControlError, is_transfer_final, transfer_outcome

APP = "ivr"
PROMPT = "prompts/welcome.wav"
SALES = "sip:sales@example.invalid"
DIGIT_WAIT_SECONDS = 10


def say(text: str) -> None:
    print(f"ivr: {text}", flush=True)


async def wait_for_digit(call: Call, seconds: float) -> str | None:
    """The first key the caller presses, or None when the time runs out or the call ends."""
    try:
        async with asyncio.timeout(seconds):
            while (event := await call.next_event()) is not None:
                if event["kind"] == "ChannelDtmfReceived":
                    digit: str | None = (event["payload"] or {}).get("digit")
                    return digit
                if event["kind"] == "StasisEnd":
                    return None
    except TimeoutError:
        pass
    return None


async def wait_for_transfer(call: Call) -> tuple[str | None, Any]:
    """The payload of the transfer's verdict, or None when the call ends without one."""
    while (event := await call.next_event()) is not None:
        if is_transfer_final(event["kind"]):
            return event["kind"], transfer_outcome(event)
    return None, None


async def wait_for_end(call: Call, seconds: float) -> None:
    try:
        async with asyncio.timeout(seconds):
            while await call.next_event() is not None:
                pass
    except TimeoutError:
        pass


async def serve(call: Call) -> None:
    caller = (call.payload or {}).get("from", "an unknown caller")
    say(f"call {call.channel_id} from {caller}")
    await call.answer()
    await call.play_file(PROMPT)
    digit = await wait_for_digit(call, DIGIT_WAIT_SECONDS)
    if digit == "1":
        say(f"{call.channel_id} pressed 1: transferring to {SALES}")
        await call.transfer(SALES)
        kind, outcome = await wait_for_transfer(call)
        say(f"{call.channel_id} transfer ended: {kind} {outcome}")
        if kind != "TransferCompleted":
            await call.hangup()
    else:
        say(f"{call.channel_id} pressed {digit!r}: hanging up")
        await call.hangup()
    await wait_for_end(call, DIGIT_WAIT_SECONDS)
    say(f"call {call.channel_id} is over")


async def main() -> None:
    parser = argparse.ArgumentParser(description="A small IVR on korvel_control.")
    parser.add_argument("--url", help="control endpoint (default: the client's own)")
    parser.add_argument("--token", default="example-token", help="the control token")
    parser.add_argument("--calls", type=int, help="stop after this many calls")
    options = parser.parse_args()

    finished = 0
    async with ControlClient(APP, options.token, url=options.url) as client:

        @client.on_call
        async def on_call(call: Call) -> None:
            nonlocal finished
            try:
                await serve(call)
            except ControlError as refused:
                say(f"{call.channel_id}: the server refused a command: {refused} (code {refused.code})")
            finally:
                finished += 1
                if options.calls is not None and finished >= options.calls:
                    client.shutdown()

        say("connecting")
        await client.connect()
        say("connected; waiting for calls")
        await client.run()
    say(f"done after {finished} call(s)")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except ControlError as failure:
        sys.exit(f"ivr: {failure}")
