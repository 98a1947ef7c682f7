"""The module under load: hundreds of commands in flight when a connection drops, hundreds of
calls ending at once, hundreds of dials at once, a resync of a thousand channels, what
`ControlServer.close()` leaves running, and the memory that thousands of commands and calls
leave behind."""

import asyncio
import collections
import ctypes
import gc
import json
import socket
import struct
import sys
import tracemalloc

import pytest
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

from call_fixtures import ClientCalls
from korvel_control import ControlClient, ControlError, ControlServer, is_transfer_final
from log_fixtures import logs  # noqa: F401
from peer import NO_REPLY, SUBPROTOCOL, WAIT_SECONDS, Dialer, event_frame, ok
from peer import _send_together as send_together

CLOSED = ("control connection is closed", None)
# Far beyond every wait of these tests: a command that fails fails for another reason.
NEVER_MS = 3_600_000


def reset(connection):
    """Ends the peer's side of a connection with a TCP reset instead of a close."""
    raw = connection.transport.get_extra_info("socket")
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.transport.abort()


class Handlers:
    """An `async def` handler that reads each call's events until None and then returns;
    it keeps, per call, the kinds read so far and whether the handler finished. A
    re-attached call goes by "<channel> reattached". `on_event(call, event)` is awaited for
    each event read."""

    def __init__(self, on_event=None):
        self.on_event = on_event
        self.calls = {}
        self.read = collections.defaultdict(list)
        self.finished = set()
        self._changed = asyncio.Condition()

    async def handle(self, call):
        name = call.channel_id + (" reattached" if call.is_reattached else "")
        await self._note(lambda: self.calls.__setitem__(name, call))
        while (event := await call.next_event()) is not None:
            if self.on_event is not None:
                await self.on_event(call, event)
            await self._note(lambda: self.read[name].append(event["kind"]))
        await self._note(lambda: self.finished.add(name))

    async def _note(self, change):
        async with self._changed:
            change()
            self._changed.notify_all()

    async def until(self, condition):
        async with asyncio.timeout(WAIT_SECONDS):
            async with self._changed:
                await self._changed.wait_for(condition)

    async def until_started(self, names):
        await self.until(lambda: all(name in self.calls for name in names))

    async def until_read(self, names, count):
        await self.until(lambda: all(len(self.read[name]) >= count for name in names))

    async def until_finished(self, names):
        await self.until(lambda: self.finished.issuperset(names))


IN_FLIGHT = 300


@pytest.mark.parametrize("drop", ["close", "reset"])
@pytest.mark.parametrize("sender", ["client", "call"])
async def test_commands_in_flight_across_a_drop_fail_closed_at_once_and_are_not_sent_again(peer, sender, drop):
    calls = await ClientCalls(peer, reply_timeout_ms=NEVER_MS, reconnect_backoff_ms=50).start()
    try:
        if sender == "client":
            send = calls.client.command
        else:
            await peer.push_event("StasisStart", channel="ch-1")
            send = (await calls.call_for("ch-1")).command
        first = peer.connections[0]
        peer.on("held", NO_REPLY)
        pending = [asyncio.ensure_future(send("held", args={"n": n})) for n in range(IN_FLIGHT)]
        await peer.wait_until(lambda: len(peer.commands("held")) == IN_FLIGHT)

        if drop == "close":
            await peer.drop(first)
        else:
            reset(first)
        async with asyncio.timeout(WAIT_SECONDS):
            outcomes = await asyncio.gather(*pending, return_exceptions=True)
        assert {(type(o), str(o), getattr(o, "code", None)) for o in outcomes} == {(ControlError, *CLOSED)}

        second = await peer.wait_connections(2)
        await peer.wait_until(lambda: any(f["verb"] == "resync" for f in peer.frames_on(second)))
        # A command sent now goes out behind anything queued for the new connection.
        await calls.client.command("marker")
        assert [f["verb"] for f in peer.frames_on(second)] == ["hello", "resync", "marker"]
        assert len(peer.commands("held")) == IN_FLIGHT
    finally:
        await calls.stop()


CALLS = 300


async def push_burst(connection, frames):
    """The frames in one write, so that the module reads them as one burst."""
    await send_together(connection, frames)


async def end_by_stasis_end_burst(peer, client, channels):
    await push_burst(peer.connections[-1], [event_frame("StasisEnd", channel=c) for c in channels])


def end_by_reconnect_resyncing(result):
    async def end(peer, client, channels):
        peer.on("resync", ok(result))
        await peer.drop()

    return end


async def end_by_close(peer, client, channels):
    client.close()


async def end_by_shutdown(peer, client, channels):
    client.shutdown()


@pytest.mark.parametrize(
    "end, last_read",
    [
        (end_by_stasis_end_burst, ["StasisEnd"]),
        (end_by_reconnect_resyncing({"channels": []}), []),
        (end_by_reconnect_resyncing({}), []),
        (end_by_close, []),
        (end_by_shutdown, []),
    ],
    ids=["stasis-end-burst", "resync-listing-none", "resync-without-channels", "close", "shutdown"],
)
async def test_hundreds_of_client_calls_ending_at_once_each_read_to_none_and_finish(peer, end, last_read):
    client = ControlClient("demo", "secret", url=peer.url, reconnect_backoff_ms=50)
    handlers = Handlers()
    client.on_call(handlers.handle)
    running = asyncio.ensure_future(client.run())
    try:
        await client.connect()
        channels = [f"ch-{n}" for n in range(CALLS)]
        await push_burst(peer.connections[-1], [event_frame("StasisStart", channel=c) for c in channels])
        await handlers.until_started(channels)
        await push_burst(peer.connections[-1], [event_frame("ChannelHold", channel=c) for c in channels])
        await handlers.until_read(channels, 1)
        assert handlers.finished == set()

        await end(peer, client, channels)
        await handlers.until_finished(channels)
        assert {name: handlers.read[name] for name in channels} == {c: ["ChannelHold", *last_read] for c in channels}
    finally:
        client.close()
        await asyncio.gather(running, return_exceptions=True)


SERVER_CALLS = 200


async def end_on_each_connection_by_stasis_end(dialer, channel):
    await dialer.push_event("StasisEnd", channel=channel)


async def end_on_each_connection_by_close(dialer, channel):
    await dialer.close()


async def end_on_each_connection_by_reset(dialer, channel):
    reset(dialer.connection)


@pytest.fixture
async def serving():
    """A bound ControlServer serving `Handlers`; yields (server, handlers, address)."""
    server = ControlServer("demo", "secret", "127.0.0.1:0")
    handlers = Handlers()
    server.on_call(handlers.handle)
    address = await asyncio.wait_for(server.bind(), WAIT_SECONDS)
    task = asyncio.ensure_future(server.serve())
    yield server, handlers, address
    server.close()
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


async def dial_all(address, channels):
    """One dial per channel, all at once, each pushing its StasisStart once upgraded."""

    async def dial(channel):
        dialer = await Dialer.open(address, "secret")
        await dialer.push_start(channel)
        return dialer

    return await asyncio.gather(*(dial(channel) for channel in channels))


@pytest.mark.parametrize(
    "end, last_read",
    [
        (end_on_each_connection_by_stasis_end, ["StasisEnd"]),
        (end_on_each_connection_by_close, []),
        (end_on_each_connection_by_reset, []),
    ],
    ids=["stasis-end", "connection-closes", "connection-resets"],
)
async def test_hundreds_of_server_calls_ending_at_once_each_read_to_none_and_finish(serving, end, last_read):
    _server, handlers, address = serving
    channels = [f"ch-{n}" for n in range(SERVER_CALLS)]
    dialers = await dial_all(address, channels)
    try:
        await handlers.until_started(channels)
        await asyncio.gather(*(d.push_event("ChannelHold", channel=c) for d, c in zip(dialers, channels)))
        await handlers.until_read(channels, 1)
        assert handlers.finished == set()

        await asyncio.gather(*(end(d, c) for d, c in zip(dialers, channels)))
        await handlers.until_finished(channels)
        assert {name: handlers.read[name] for name in channels} == {c: ["ChannelHold", *last_read] for c in channels}
    finally:
        await asyncio.gather(*(d.close() for d in dialers), return_exceptions=True)


DIALS = 200


async def test_hundreds_of_dials_at_once_are_each_upgraded_and_reach_the_handler():
    server = ControlServer("demo", "secret", "127.0.0.1:0")
    answered = asyncio.Queue()

    @server.on_call
    async def handle(call):
        await call.answer()
        answered.put_nowait(call.channel_id)

    address = await asyncio.wait_for(server.bind(), WAIT_SECONDS)
    task = asyncio.ensure_future(server.serve())
    channels = [f"ch-{n}" for n in range(DIALS)]
    dialers = []
    try:
        dialers = await dial_all(address, channels)
        assert {d.subprotocol for d in dialers} == {SUBPROTOCOL}
        async with asyncio.timeout(WAIT_SECONDS):
            reached = sorted([await answered.get() for _ in channels])
        assert reached == sorted(channels)
        for dialer, channel in zip(dialers, channels):
            assert [(c["verb"], c["target"]) for c in dialer.commands()] == [("answer", {"channel": channel})]
    finally:
        await asyncio.gather(*(d.close() for d in dialers), return_exceptions=True)
        server.close()
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)


RESYNCED = 1000


async def test_a_resync_listing_a_thousand_channels_reattaches_each_to_the_handler(peer, logs):
    client = ControlClient("demo", "secret", url=peer.url, reconnect_backoff_ms=50)
    handlers = Handlers()
    client.on_call(handlers.handle)
    running = asyncio.ensure_future(client.run())
    try:
        await client.connect()
        channels = [f"ch-{n}" for n in range(RESYNCED)]
        await push_burst(peer.connections[-1], [event_frame("StasisStart", channel=c) for c in channels])
        await handlers.until_started(channels)

        snapshots = [{"channel": c, "call_id": f"call-{n}", "state": "Up"} for n, c in enumerate(channels)]
        peer.resync_channels = snapshots
        await peer.drop()
        reattached = [f"{c} reattached" for c in channels]
        await handlers.until_started(reattached)
        # Each older Call of a re-attached channel ends.
        await handlers.until_finished(channels)

        calls = [handlers.calls[name] for name in reattached]
        assert all(call.is_reattached for call in calls)
        assert [call.payload for call in calls] == [
            {"call_id": s["call_id"], "channel": s["channel"], "sip_call_id": "", "state": "Up", "vars": {}}
            for s in snapshots
        ]
        [record] = await logs.wait_for("control: reattached channels after reconnect")
        assert record.fields["count"] == str(RESYNCED)
    finally:
        client.close()
        await asyncio.gather(running, return_exceptions=True)


LIVE_CALLS = 20


@pytest.mark.parametrize("stop", ["close", "aexit"])
async def test_closing_a_server_leaves_its_live_calls_and_their_connections_working(stop):
    # Every event read is acknowledged with a command on the call's own connection.
    async def acknowledge(call, event):
        await call.command("seen", {"kind": event["kind"]})

    server = ControlServer("demo", "secret", "127.0.0.1:0")
    handlers = Handlers(on_event=acknowledge)
    server.on_call(handlers.handle)
    address = await asyncio.wait_for(server.bind(), WAIT_SECONDS)
    task = asyncio.ensure_future(server.serve())
    channels = [f"ch-{n}" for n in range(LIVE_CALLS)]
    dialers = []
    try:
        dialers = await dial_all(address, channels)
        await handlers.until_started(channels)
        if stop == "close":
            server.close()
        else:
            await server.__aexit__(None, None, None)

        # Both ways on every connection: an event reaches its call, and the call's command
        # reaches the connection and is answered.
        await asyncio.gather(*(d.push_event("ChannelHold", channel=c) for d, c in zip(dialers, channels)))
        for dialer in dialers:
            await dialer.wait_for("seen")
        await handlers.until_read(channels, 1)
        # The serve goes on accepting, and dispatches to the handler it started with.
        [late] = await dial_all(address, ["ch-late"])
        dialers.append(late)
        await handlers.until_started(["ch-late"])
        assert server.local_addr == address

        await asyncio.gather(*(d.push_event("StasisEnd", channel=c) for d, c in zip(dialers, [*channels, "ch-late"])))
        await handlers.until_finished([*channels, "ch-late"])
        assert all(handlers.read[c] == ["ChannelHold", "StasisEnd"] for c in channels)
        assert [d.connection.close_code for d in dialers] == [None] * len(dialers)
    finally:
        await asyncio.gather(*(d.close() for d in dialers), return_exceptions=True)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)


class QuietPeer:
    """A control endpoint that keeps nothing of what it answers, so that its own records do
    not grow with the load: every command gets an ok reply, and an "answer" is followed in
    the same write by the StasisEnd of the channel it targets."""

    def __init__(self):
        self.connection = None
        self._server = None

    async def __aenter__(self):
        self._server = await serve(
            self._handle, "127.0.0.1", 0, subprotocols=[SUBPROTOCOL], compression=None, ping_interval=None
        )
        port = self._server.sockets[0].getsockname()[1]
        self.url = f"ws://127.0.0.1:{port}/control/ws"
        return self

    async def __aexit__(self, *_exc):
        self._server.close()
        await self._server.wait_closed()

    async def _handle(self, connection):
        self.connection = connection
        try:
            async for text in connection:
                command = json.loads(text)
                reply = {"id": command["id"], "type": "reply", "status": "ok"}
                if command["verb"] == "hello":
                    reply["result"] = {"app": "demo", "protocol": 1, "subprotocol": SUBPROTOCOL}
                frames = [reply]
                if command["verb"] == "answer":
                    frames.append(event_frame("StasisEnd", channel=command["target"]["channel"]))
                await push_burst(connection, frames)
        except ConnectionClosed:
            pass


class Finishing:
    """An `async def` handler that answers its call and reads its events until None; counts
    the handlers that finished, and keeps nothing of the calls."""

    def __init__(self):
        self.count = 0
        self._changed = asyncio.Event()

    async def handle(self, call):
        await call.answer()
        while await call.next_event() is not None:
            pass
        self.count += 1
        self._changed.set()

    async def until(self, count):
        async with asyncio.timeout(WAIT_SECONDS):
            while self.count < count:
                self._changed.clear()
                await self._changed.wait()


class MallocInfo(ctypes.Structure):
    """glibc's `struct mallinfo2`."""

    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")
    ]


def glibc_bytes_in_use():
    """A function giving the bytes that glibc's malloc has handed out and not had back, or
    None when malloc is not glibc's: a sanitizer's allocator leaves glibc's figures where
    they are."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = MallocInfo
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    before = in_use()
    probes = [libc.malloc(4096) for _ in range(256)]
    seen = in_use() - before
    for probe in probes:
        libc.free(probe)
    return in_use if seen >= 256 * 4096 else None


# What a round may leave behind: objects on their way out and what is kept for reuse, never
# one per command or per call (a leak of one object per call is a thousand of them).
OBJECT_SLACK = 50
BLOCK_SLACK = 500
MALLOC_SLACK = 256 * 1024
TRACED_SLACK = 128 * 1024


class Footprint:
    """What the process holds, in figures that a leak makes grow: the collector's objects by
    type, the interpreter's allocated blocks, and the bytes of glibc's malloc (where the
    module's own memory is, which the other two do not see; a sanitizer's allocator has no
    such figure)."""

    def __init__(self):
        self.bytes_in_use = glibc_bytes_in_use()
        gc.collect()
        self.objects = collections.Counter(type(each) for each in gc.get_objects())
        self.blocks = sys.getallocatedblocks()
        self.bytes = self.bytes_in_use() if self.bytes_in_use else 0

    def growth_beyond_slack(self):
        """What has grown by more than its slack since the footprint was taken."""
        grown = collections.Counter(type(each) for each in gc.get_objects()) - self.objects
        beyond = {kind.__qualname__: count for kind, count in grown.items() if count > OBJECT_SLACK}
        if (blocks := sys.getallocatedblocks() - self.blocks) > BLOCK_SLACK:
            beyond["allocated blocks"] = blocks
        if self.bytes_in_use and (size := self.bytes_in_use() - self.bytes) > MALLOC_SLACK:
            beyond["malloc bytes"] = size
        return beyond


def traced_beyond_slack():
    """What tracemalloc still traces of what it saw allocated, beyond its slack."""
    size, _peak = tracemalloc.get_traced_memory()
    if size <= TRACED_SLACK:
        return {}
    top = tracemalloc.take_snapshot().statistics("lineno")[:5]
    return {"traced bytes": size, "largest": [str(each) for each in top]}


async def settled(beyond_slack):
    """What `beyond_slack()` reports once it reports nothing, or after a generous wait. What
    runtime threads let go of is released by the next thread that enters the module, and the
    loop runs the last callbacks of a round, a moment after the test has seen the round end."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + WAIT_SECONDS
    while True:
        is_transfer_final("")
        gc.collect()
        beyond = beyond_slack()
        if not beyond or loop.time() > deadline:
            return beyond
        await asyncio.sleep(0.05)


async def assert_no_growth(load):
    """Runs `load` three times: the first round grows what is kept for reuse (free lists,
    tables, buffers) to its size under this load; neither the second, measured round nor the
    third, under tracemalloc, may leave more behind than a fixed slack."""
    await load()
    footprint = Footprint()
    await load()
    assert await settled(footprint.growth_beyond_slack) == {}

    tracemalloc.start()
    try:
        await load()
        assert await settled(traced_beyond_slack) == {}
    finally:
        tracemalloc.stop()


COMMANDS = 10_000
CALLS_FOR_MEMORY = 1_000
BATCH = 100


async def test_ten_thousand_commands_leave_no_growth():
    async with QuietPeer() as peer:
        client = ControlClient("demo", "secret", url=peer.url)
        try:
            await client.connect()

            async def commands(count):
                for _ in range(count // BATCH):
                    await asyncio.gather(*(client.command("noop", args={"n": n}) for n in range(BATCH)))

            await assert_no_growth(lambda: commands(COMMANDS))
        finally:
            client.close()


async def test_a_thousand_client_calls_leave_no_growth():
    async with QuietPeer() as peer:
        client = ControlClient("demo", "secret", url=peer.url)
        handler = Finishing()
        client.on_call(handler.handle)
        running = asyncio.ensure_future(client.run())
        try:
            await client.connect()

            async def calls(count):
                for start in range(0, count, BATCH):
                    finished = handler.count + BATCH
                    starts = [event_frame("StasisStart", channel=f"ch-{start + n}") for n in range(BATCH)]
                    await push_burst(peer.connection, starts)
                    await handler.until(finished)

            await assert_no_growth(lambda: calls(CALLS_FOR_MEMORY))
        finally:
            client.close()
            await asyncio.gather(running, return_exceptions=True)


DIAL_BATCH = 25


async def test_a_thousand_server_calls_each_on_its_own_connection_leave_no_growth():
    server = ControlServer("demo", "secret", "127.0.0.1:0")
    handler = Finishing()
    server.on_call(handler.handle)
    address = await asyncio.wait_for(server.bind(), WAIT_SECONDS)
    task = asyncio.ensure_future(server.serve())

    async def call(channel):
        dialer = await Dialer.open(address, "secret")
        dialer.on("answer", ok(then=[event_frame("StasisEnd", channel=channel)]))
        await dialer.push_start(channel)
        return dialer

    async def calls(count):
        for start in range(0, count, DIAL_BATCH):
            finished = handler.count + DIAL_BATCH
            dialers = await asyncio.gather(*(call(f"ch-{start + n}") for n in range(DIAL_BATCH)))
            await handler.until(finished)
            await asyncio.gather(*(dialer.close() for dialer in dialers))

    try:
        await assert_no_growth(lambda: calls(CALLS_FOR_MEMORY))
    finally:
        server.close()
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
