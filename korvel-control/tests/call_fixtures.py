"""Calls to drive in tests: a ControlServer whose handler hands every Call to the test, and
the fake korvel connection that started each call and answers its commands.

    async def test_something(open_line):
        line = await open_line("ch-1", sip_call_id="sip-1")
        await line.call.answer()
        assert line.last_command()["verb"] == "answer"
        line.dialer.script("get_header", ok({"value": "x"}))
"""

import asyncio

import pytest

import korvel_control
from peer import Dialer, ok

WAIT_SECONDS = 10.0


class Line:
    """One per-call connection and the Call the module made for it."""

    def __init__(self, call, dialer):
        self.call = call
        self.dialer = dialer

    def commands(self):
        return self.dialer.commands()

    def last_command(self):
        return self.commands()[-1]

    async def sent_nothing_more(self, before):
        """Asserts that no command followed the first `before` ones: a marker command sent
        now must be the very next frame on the wire."""
        marker = f"marker-{before}"
        await asyncio.wait_for(self.call.command(marker), WAIT_SECONDS)
        assert [c["verb"] for c in self.commands()[before:]] == [marker]

    async def push(self, event, payload=None, **members):
        options = {} if payload is None else {"payload": payload}
        await self.dialer.push_event(event, channel=self.call.channel_id, **options, **members)


def frame(verb, args, channel="ch-1", module="sip"):
    """The command frame expected on the wire, without its id."""
    expected = {"type": "command", "verb": verb, "target": {"channel": channel}, "args": args}
    if module is not None:
        expected["module"] = module
    return expected


def without_id(command):
    return {key: value for key, value in command.items() if key != "id"}


class Lines:
    """Per-call connections dialled into one ControlServer whose handler hands every Call
    over; `open(channel, **StasisStart members)` -> Line."""

    def __init__(self, **server_options):
        self.server = korvel_control.ControlServer("demo", "secret", bind="127.0.0.1:0", **server_options)
        self._calls = asyncio.Queue()
        self._dialers = []
        self._serving = None

        @self.server.on_call
        async def hand_over(call):
            await self._calls.put(call)

    async def start(self):
        await asyncio.wait_for(self.server.bind(), WAIT_SECONDS)
        self._serving = asyncio.ensure_future(self.server.serve())
        return self

    async def open(self, channel="ch-1", **members):
        dialer = await Dialer.open(self.server.local_addr, "secret")
        self._dialers.append(dialer)
        await dialer.push_start(channel, **members)
        call = await asyncio.wait_for(self._calls.get(), WAIT_SECONDS)
        return Line(call, dialer)

    async def stop(self):
        for dialer in self._dialers:
            await dialer.close()
        self.server.close()
        if self._serving is not None:
            self._serving.cancel()
            await asyncio.gather(self._serving, return_exceptions=True)


@pytest.fixture
async def open_line():
    """open_line(channel="ch-1", **StasisStart members) -> Line, on one ControlServer per
    test, with a reply timeout long enough never to run out in a test."""
    lines = await Lines().start()
    yield lines.open
    await lines.stop()


class ClientCalls:
    """A running ControlClient on the test peer (client mode) whose handler hands every Call
    to the test; `call_for(channel)` takes the next one of that channel."""

    def __init__(self, peer, **client_options):
        self.peer = peer
        self.client = korvel_control.ControlClient("demo", "secret", url=peer.url, **client_options)
        self._calls = []
        self._arrived = asyncio.Event()
        self._running = None

        @self.client.on_call
        async def hand_over(call):
            self._calls.append(call)
            self._arrived.set()

    async def start(self):
        self._running = asyncio.ensure_future(self.client.run())
        # run() puts its handler in place before it returns; connect() sends nothing more
        # and resolves once the connection that run uses is up.
        await self.client.connect()
        return self

    async def call_for(self, channel, timeout=WAIT_SECONDS):
        async with asyncio.timeout(timeout):
            while True:
                for index, call in enumerate(self._calls):
                    if call.channel_id == channel:
                        return self._calls.pop(index)
                self._arrived.clear()
                await self._arrived.wait()

    async def stop(self):
        self.client.close()
        if self._running is not None:
            await asyncio.gather(self._running, return_exceptions=True)


@pytest.fixture
async def client_calls(peer):
    calls = await ClientCalls(peer).start()
    yield calls
    await calls.stop()


__all__ = ["ClientCalls", "Line", "Lines", "client_calls", "frame", "ok", "open_line", "without_id", "WAIT_SECONDS"]
