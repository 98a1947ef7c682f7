"""Reading a connection while the loop that consumes it is blocked or busy, and once it is
free again: a reply awaited on another loop and the peer's pings do not wait for the loop to
come back, no frame is lost, duplicated or reordered as the reads pass between the loop and
its lane, and commands sent from the loop and from another thread go out in the order sent.

The peers run on a loop of their own, on a thread of their own, so that they keep going
while the application's loop is held up; so does the loop that some commands are sent from.
"""

import asyncio
import contextlib
import itertools
import json
import ssl
import threading
import time

import pytest
import uvloop
from websockets.protocol import State

import korvel_control
from korvel_control import ControlClient, ControlServer
from peer import TIMEOUT_FACTOR, WAIT_SECONDS, ControlPeer, Dialer, event_frame, ping

WAIT = WAIT_SECONDS
# The lane takes over a blocked loop's reads within about a second on an idle connection
# (the keep-alive's tick), sooner while frames flow.
TAKEOVER_BOUND = 1.5 * TIMEOUT_FACTOR
BLOCK_SECONDS = 3
CHANNELS = [f"ch-{n}" for n in range(100)]
BLOCKER = "ch-blocker"
ROUNDS = 10

# ControlServer listens on plain ws only.
CONNECTIONS = [
    pytest.param("client", "ws", id="client-ws"),
    pytest.param("client", "wss", id="client-wss"),
    pytest.param("server", "ws", id="server-ws"),
]
every_connection = pytest.mark.parametrize("mode, transport", CONNECTIONS)
every_loop = pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])


def run_on(loop_kind, main):
    factory = uvloop.new_event_loop if loop_kind == "uvloop" else None
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(main())


class LoopThread:
    """An asyncio loop running on a thread of its own."""

    def __init__(self, name):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self._thread.start()

    def submit(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop)

    async def run(self, coroutine, timeout=WAIT):
        """Runs the coroutine there and awaits it from the calling loop."""
        return await asyncio.wait_for(asyncio.wrap_future(self.submit(coroutine)), timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(WAIT)
        self.loop.close()


@pytest.fixture
def peer_loop():
    thread = LoopThread("peer")
    yield thread
    thread.close()


@pytest.fixture
def other_loop():
    thread = LoopThread("other loop")
    yield thread
    thread.close()


def tick(channel, n):
    return event_frame("Tick", channel=channel, payload={"n": n})


def ticks(channels, rounds, first=0):
    """`rounds` numbered events for every channel, round robin."""
    return [tick(channel, n) for n in range(first, first + rounds) for channel in channels]


def ends(channels):
    return [event_frame("StasisEnd", channel=channel) for channel in channels]


async def send_frames(connection, frames):
    """The frames in one write, waiting while the socket's buffer is full."""
    async with connection.send_context():
        for frame in frames:
            connection.protocol.send_text(json.dumps(frame).encode())


class ClientSide:
    """Client mode: one connection to a ControlPeer carries every call."""

    def __init__(self, peer_loop, tls):
        self.peer_loop = peer_loop
        self.peer = ControlPeer(ssl=tls)
        self.client = None

    @contextlib.asynccontextmanager
    async def serving(self, on_call):
        await self.peer_loop.run(self.peer.start())
        self.client = ControlClient("demo", "secret", url=self.peer.url)
        self.client.on_call(on_call)
        running = asyncio.ensure_future(self.client.run())
        try:
            await asyncio.wait_for(self.client.command("ready"), WAIT)
            yield self
        finally:
            self.client.shutdown()
            await asyncio.wait_for(running, WAIT)
            self.client.close()
            await self.peer_loop.run(self.peer.stop())

    def command(self, call, verb, args=None):
        return self.client.command(verb, args=args)

    def commands_on(self, channel):
        return self.peer.commands()

    def connections(self):
        return list(self.peer.connections)

    def assert_kept_its_connections(self):
        assert len(self.peer.connections) == 1
        assert len(self.peer.commands("hello")) == 1

    # On the peer's loop.
    async def open(self, channels):
        await send_frames(self.peer.connections[0],
                          [event_frame("StasisStart", channel=channel, payload={}) for channel in channels])

    async def push(self, frames):
        await send_frames(self.peer.connections[0], frames)


class ServerSide:
    """Server mode: each call is a connection of its own, dialled by the peer."""

    def __init__(self, peer_loop):
        self.peer_loop = peer_loop
        self.server = ControlServer("demo", "secret", bind="127.0.0.1:0")
        self.dialers = {}

    @contextlib.asynccontextmanager
    async def serving(self, on_call):
        self.server.on_call(on_call)
        self.address = await asyncio.wait_for(self.server.bind(), WAIT)
        serving = asyncio.ensure_future(self.server.serve())
        try:
            yield self
        finally:
            await self.peer_loop.run(self._hang_up())
            serving.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await serving
            self.server.close()

    def command(self, call, verb, args=None):
        return call.command(verb, args)

    def commands_on(self, channel):
        return self.dialers[channel].commands()

    def connections(self):
        return [dialer.connection for dialer in self.dialers.values()]

    def assert_kept_its_connections(self):
        closed = [channel for channel, dialer in self.dialers.items() if dialer.connection.state is not State.OPEN]
        assert closed == []

    # On the peer's loop.
    async def open(self, channels):
        for channel in channels:
            dialer = await Dialer.open(self.address, "secret")
            self.dialers[channel] = dialer
            await dialer.push_start(channel, payload={})

    async def push(self, frames):
        by_connection = {}
        for frame in frames:
            by_connection.setdefault(self.dialers[frame["channel"]].connection, []).append(frame)
        for connection, group in by_connection.items():
            await send_frames(connection, group)

    async def _hang_up(self):
        await asyncio.gather(*(dialer.close() for dialer in self.dialers.values()))


@pytest.fixture
def side(request, mode, transport, peer_loop):
    if mode == "server":
        return ServerSide(peer_loop)
    tls = None
    if transport == "wss":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*request.getfixturevalue("certificates")["trusted"])
    return ClientSide(peer_loop, tls)


class Block:
    """A handler's body that blocks the loop's thread, saying when it starts."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.started = threading.Event()

    def __call__(self):
        self.started.set()
        time.sleep(self.seconds)


class Calls:
    """The application's calls: each reads its events to the end of its stream, noting the
    number each carries; the call BLOCKER runs `block` instead."""

    def __init__(self, block=None):
        self.calls = {}
        self.seen = {}
        self.ended = set()
        self.total = 0
        self._block = block
        self._waiting = []

    async def on_call(self, call):
        channel = call.channel_id
        self.calls[channel] = call
        self._changed()
        if channel == BLOCKER:
            self._block()
            return
        seen = self.seen.setdefault(channel, [])
        while (event := await call.next_event()) is not None:
            seen.append(event["payload"]["n"] if event["kind"] == "Tick" else event["kind"])
            self.total += 1
            self._changed()
        self.ended.add(channel)
        self._changed()

    def _changed(self):
        for condition, done in self._waiting:
            if not done.done() and condition():
                done.set_result(None)

    async def wait(self, condition, timeout=WAIT):
        if condition():
            return
        waiter = (condition, asyncio.get_running_loop().create_future())
        self._waiting.append(waiter)
        try:
            await asyncio.wait_for(waiter[1], timeout)
        finally:
            self._waiting.remove(waiter)

    async def wait_arrived(self, channels):
        await self.wait(lambda: self.calls.keys() >= set(channels))

    async def wait_ended(self, channels, timeout=WAIT):
        await self.wait(lambda: self.ended >= set(channels), timeout)

    async def wait_read_to_the_end(self, channels):
        """Waits for every stream to end, for as long as events keep coming."""
        while True:
            read = self.total
            try:
                return await self.wait_ended(channels)
            except TimeoutError:
                if self.total == read:
                    raise

    def wrong(self, channels, count):
        """Each call that did not read events 0 to count - 1 and then StasisEnd, with where
        its events part from those."""
        expected = [*range(count), "StasisEnd"]
        wrong = {}
        for channel in channels:
            seen = self.seen.get(channel, [])
            if seen != expected:
                at = next((i for i, (a, b) in enumerate(zip(seen, expected)) if a != b),
                          min(len(seen), len(expected)))
                wrong[channel] = f"{len(seen)} events, from #{at} {seen[at:at + 4]} for {expected[at:at + 4]}"
        return wrong


async def timed_command(side, call):
    began = time.monotonic()
    result = await asyncio.wait_for(side.command(call, "probe"), WAIT)
    return result, time.monotonic() - began


async def traffic_while_blocked(side, other_loop, block, call):
    """On the peer's loop, once the loop is blocked: a command awaited on the other loop, and
    ROUNDS events to every call, every connection pinged after each round. Returns the
    command's result and seconds, and the pongs' seconds."""
    assert await asyncio.to_thread(block.started.wait, WAIT)
    reply = asyncio.wrap_future(other_loop.submit(timed_command(side, call)))
    pongs = []
    for n in range(ROUNDS):
        await side.push(ticks(CHANNELS, 1, first=n))
        pongs += await asyncio.gather(*(ping(connection) for connection in side.connections()))
    result, seconds = await reply
    return result, seconds, pongs


async def block_with_traffic(side, calls, peer_loop, other_loop, block):
    await peer_loop.run(side.open(CHANNELS))
    await calls.wait_arrived(CHANNELS)
    traffic = peer_loop.submit(traffic_while_blocked(side, other_loop, block, calls.calls[CHANNELS[0]]))
    await peer_loop.run(side.open([BLOCKER]))
    return await asyncio.wait_for(asyncio.wrap_future(traffic), WAIT)


@every_loop
@every_connection
def test_a_blocked_loop_holds_up_no_reply_ping_or_event(mode, transport, loop_kind, side, peer_loop, other_loop):
    async def main():
        block = Block(BLOCK_SECONDS)
        calls = Calls(block)
        async with side.serving(calls.on_call):
            result, command_seconds, pong_seconds = await block_with_traffic(side, calls, peer_loop, other_loop, block)
            await peer_loop.run(side.push(ends(CHANNELS)))
            await calls.wait_ended(CHANNELS)
            side.assert_kept_its_connections()
        assert result is None
        assert command_seconds <= TAKEOVER_BOUND
        assert max(pong_seconds) <= TAKEOVER_BOUND
        assert calls.wrong(CHANNELS, ROUNDS) == {}

    run_on(loop_kind, main)


MEASURED_ROUNDS = 10


async def frames_read_while_pushing(side, calls, peer_loop, first):
    """Pushes rounds of events to every call, each read before the next, until a round is
    read wholly on the loop's thread, then MEASURED_ROUNDS more; returns what
    `_frames_read()` counted over the latter."""
    rounds = itertools.count(first)

    async def push_round():
        read = calls.total + len(CHANNELS)
        await peer_loop.run(side.push(ticks(CHANNELS, 1, first=next(rounds))))
        await calls.wait(lambda: calls.total >= read)

    # The reads may come back a little after the loop does.
    async with asyncio.timeout(WAIT):
        while True:
            before = korvel_control._frames_read()["consumer"]
            await push_round()
            if korvel_control._frames_read()["consumer"] - before >= len(CHANNELS):
                break
    before = korvel_control._frames_read()
    for _ in range(MEASURED_ROUNDS):
        await push_round()
    after = korvel_control._frames_read()
    return {key: after[key] - before[key] for key in ("consumer", "lane")}


def assert_read_on_the_loop(read):
    pushed = MEASURED_ROUNDS * len(CHANNELS)
    assert read["consumer"] >= 0.9 * pushed, read
    assert read["lane"] <= 0.1 * pushed, read


@every_loop
@every_connection
def test_a_free_loop_reads_its_connections_itself(mode, transport, loop_kind, side, peer_loop):
    async def main():
        calls = Calls()
        async with side.serving(calls.on_call):
            await peer_loop.run(side.open(CHANNELS))
            await calls.wait_arrived(CHANNELS)
            return await frames_read_while_pushing(side, calls, peer_loop, first=0)

    assert_read_on_the_loop(run_on(loop_kind, main))


@every_loop
@every_connection
def test_reads_go_back_to_the_loop_once_the_block_ends(mode, transport, loop_kind, side, peer_loop, other_loop):
    async def main():
        block = Block(BLOCK_SECONDS)
        calls = Calls(block)
        async with side.serving(calls.on_call):
            await block_with_traffic(side, calls, peer_loop, other_loop, block)
            # Every event of the block read: the loop is back.
            await calls.wait(lambda: calls.total == ROUNDS * len(CHANNELS))
            return await frames_read_while_pushing(side, calls, peer_loop, first=ROUNDS)

    assert_read_on_the_loop(run_on(loop_kind, main))


STORM_SECONDS = 10
# A build that runs slower reads slower: at the full rate a sanitizer build under load
# cannot drain the storm within the wait, though nothing is lost.
STORM_RATE = int(20_000 / TIMEOUT_FACTOR)
STORM_CHANNELS = [f"ch-{n}" for n in range(20)]


async def keep_the_loop_busy(stopped):
    """Busy 1 ms in every 2, and for 120 ms twice a second: past the lane's bound for
    taking over while frames flow, so that the reads pass to the lane and back however
    short a hold-up the lane waits out."""
    loop = asyncio.get_running_loop()
    long_spell = loop.time() + 0.5
    while not stopped.is_set():
        if loop.time() >= long_spell:
            time.sleep(0.12)
            long_spell = loop.time() + 0.5
        else:
            time.sleep(0.001)
        await asyncio.sleep(0.001)


async def push_paced(side, channels, rate, seconds):
    """Pushes numbered events to every channel, round robin, at up to `rate` a second in all
    for `seconds`, then ends every call; returns how many events each call was given. A peer
    that falls behind catches up in larger writes; a build too slow to read them all is
    given fewer."""
    loop = asyncio.get_running_loop()
    began = loop.time()
    rounds = 0
    while (elapsed := loop.time() - began) < seconds:
        due = int(elapsed * rate) // len(channels)
        if due > rounds:
            await side.push(ticks(channels, due - rounds, first=rounds))
            rounds = due
        await asyncio.sleep(0.002)
    await side.push(ends(channels))
    return rounds


@pytest.mark.parametrize(
    "mode, transport, loop_kind",
    [
        pytest.param("client", "ws", "asyncio", id="client-ws-asyncio"),
        pytest.param("server", "ws", "asyncio", id="server-ws-asyncio"),
        pytest.param("client", "wss", "asyncio", id="client-wss-asyncio"),
        pytest.param("server", "ws", "uvloop", id="server-ws-uvloop"),
    ],
)
def test_a_storm_of_hand_overs_loses_duplicates_and_reorders_no_event(mode, transport, loop_kind, side, peer_loop):
    async def main():
        calls = Calls()
        async with side.serving(calls.on_call):
            await peer_loop.run(side.open(STORM_CHANNELS))
            await calls.wait_arrived(STORM_CHANNELS)
            stopped = asyncio.Event()
            busy = asyncio.ensure_future(keep_the_loop_busy(stopped))
            try:
                per_call = await peer_loop.run(push_paced(side, STORM_CHANNELS, STORM_RATE, STORM_SECONDS),
                                               timeout=STORM_SECONDS + WAIT)
                await calls.wait_read_to_the_end(STORM_CHANNELS)
            finally:
                stopped.set()
                await busy
            side.assert_kept_its_connections()
        assert calls.wrong(STORM_CHANNELS, per_call) == {}

    run_on(loop_kind, main)


ORDERED_ROUNDS = 200
INTERLEAVED = 1000


def wire_order(side, verbs):
    return [(frame["verb"], frame["args"]["n"]) for frame in side.commands_on(CHANNELS[0]) if frame["verb"] in verbs]


async def opened_call(side, calls, peer_loop):
    await peer_loop.run(side.open(CHANNELS[:1]))
    await calls.wait_arrived(CHANNELS[:1])
    return calls.calls[CHANNELS[0]]


async def all_replies(futures):
    return await asyncio.wait_for(asyncio.gather(*futures), WAIT)


@every_loop
@every_connection
def test_a_command_queued_on_another_thread_goes_out_before_one_the_loop_sends_after_it(
        mode, transport, loop_kind, side, peer_loop, other_loop):
    async def main():
        calls = Calls()
        async with side.serving(calls.on_call):
            call = await opened_call(side, calls, peer_loop)
            on_other_loop, on_this_loop = [], []

            async def send_x(n):
                on_other_loop.append(side.command(call, "x", {"n": n}))

            for n in range(ORDERED_ROUNDS):
                await other_loop.run(send_x(n))
                on_this_loop.append(side.command(call, "y", {"n": n}))
            await all_replies(on_this_loop)
            await other_loop.run(all_replies(on_other_loop))
            assert wire_order(side, {"x", "y"}) == [(verb, n) for n in range(ORDERED_ROUNDS) for verb in "xy"]

    run_on(loop_kind, main)


async def send_numbered(side, call, verb):
    """INTERLEAVED commands, letting the loop run now and then."""
    sent = []
    for n in range(INTERLEAVED):
        sent.append(side.command(call, verb, {"n": n}))
        # Lets the interpreter's lock pass to the other thread, so that its commands come
        # between these, not only in runs as long as the lock's switch interval.
        time.sleep(0)
        if n % 8 == 7:
            await asyncio.sleep(0)
    await all_replies(sent)


@every_loop
@every_connection
def test_commands_from_the_loop_and_another_thread_each_keep_their_order(
        mode, transport, loop_kind, side, peer_loop, other_loop):
    async def main():
        calls = Calls()
        async with side.serving(calls.on_call):
            call = await opened_call(side, calls, peer_loop)
            from_other_loop = asyncio.wrap_future(other_loop.submit(send_numbered(side, call, "other")))
            await send_numbered(side, call, "loop")
            await asyncio.wait_for(from_other_loop, WAIT)
            wire = wire_order(side, {"other", "loop"})
            for verb in ("other", "loop"):
                assert [n for sent_by, n in wire if sent_by == verb] == list(range(INTERLEAVED))

    run_on(loop_kind, main)


async def test_a_client_connected_before_its_run_reads_on_the_run_loop_from_the_start(peer, client):
    # Connected before run(), the connection had no loop to read on; the run gives it one at
    # once, not at the keep-alive's next look a second later.
    events = asyncio.Queue()

    @client.on_call
    async def handle(call):
        while (event := await call.next_event()) is not None:
            await events.put(event)

    await client.connect()
    before = korvel_control._frames_read()
    running = asyncio.ensure_future(client.run())
    await peer.push_event("StasisStart", channel="ch-early")
    pushed = 200
    for n in range(pushed):
        await peer.push_event("ChannelDtmfReceived", channel="ch-early", payload={"n": n})
    for n in range(pushed):
        assert (await asyncio.wait_for(events.get(), WAIT))["payload"] == {"n": n}
    after = korvel_control._frames_read()
    assert after["consumer"] - before["consumer"] >= 0.9 * pushed, (before, after)
    client.shutdown()
    assert await asyncio.wait_for(running, WAIT) is None
