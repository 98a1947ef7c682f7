"""Test peers for korvel_control, built on the `websockets` package.

Both peers run on the event loop of the test that uses them, the same loop the module's
awaitables belong to, and decode every text frame they receive as JSON.

Replies
    ok(result=ABSENT)       an ok reply; with ABSENT (the default) it has no "result" member
    refuse(code, message)   an error reply with that error code and message
    Reply(..., delay=s)     answered s seconds later (a scripted slow server)
    NO_REPLY                never answered (a silent server: the module's reply timeout runs)
    Reply(raw={...})        sent as it is, with only the command's id filled in when absent
    Reply(..., then=[f])    the frames f follow the reply in the same write on the socket,
                            as a busy server pushes an event right behind a reply

    Every peer answers commands through the same rules, checked in this order:
    1. peer.script(verb, reply, ...) queues one-shot replies for a verb, used in order;
    2. peer.on(verb, answer) sets a standing answer, a Reply or a callable taking the
       command frame and returning a Reply (None falls through to 3);
    3. the peer's default answer for the verb (below).

ControlPeer: a fake korvel control endpoint, for client mode.
    async with ControlPeer() as peer:       # listens on 127.0.0.1, on a free port
        peer.url                            # "ws://127.0.0.1:<port>/control/ws"
        peer.frames                         # every frame received, all connections, in order
        peer.frames_on(connection)          # the frames received on that connection, in order
        peer.texts                          # the same frames as the text that arrived
        peer.requests                       # opening requests (websockets Request), refused too
        peer.connections                    # accepted connections, in order
        peer.refuse_status = 401            # answer the next upgrades with this HTTP status
        peer.resync_channels = [{"channel": "ch-1"}]   # what "resync" returns
        peer.hello_result = {...}           # replaces the "hello" result
        await peer.wait_for("describe")     # the first frame with that verb (or a predicate)
        await peer.wait_for("hello", count=2)          # a list of the first two
        await peer.wait_connections(2)
        await peer.push_event("StasisStart", channel="ch-1", payload={...})
        await peer.drop()                   # close the newest connection
    ControlPeer(ssl=context) serves wss with that ssl.SSLContext; its url is then "wss://...".
    Default answers: "hello" gets {"app", "protocol"} from its args and the subprotocol
    "korvel-control.v1"; "resync" gets {"channels": peer.resync_channels}; every other verb
    an ok reply without a result.

Dialer: one connection of korvel dialling a ControlServer, for per-call-connect mode.
    dialer = await Dialer.open("127.0.0.1:8790", "secret")   # Authorization "Bearer secret"
    await dialer.push_start("ch-1", call_id="call-1", payload={...})
    await dialer.wait_for("answer")         # commands of the module on this connection
    dialer.frames
    await dialer.push_event("StasisEnd", channel="ch-1")
    await dialer.close()
    Every command is answered (default: ok without a result) unless scripted otherwise.
    DialRefused is raised by Dialer.open when the upgrade is refused; it carries the
    HTTP status and body. Dialer.open(..., authorization=None) sends no such header, and
    authorization="..." sends that exact value.

await ping(connection)                      # sends a WebSocket ping on a connection of either
                                            # peer; the seconds until its pong came back
"""

import asyncio
import json
import math
import os

from websockets.asyncio.client import connect
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed, InvalidStatus

SUBPROTOCOL = "korvel-control.v1"
ABSENT = object()


def _timeout_factor():
    """KORVEL_TEST_TIMEOUT_FACTOR, a positive number (1 when unset or empty): how much longer
    than on a quiet machine every wait of the tests may run."""
    text = os.environ.get("KORVEL_TEST_TIMEOUT_FACTOR", "")
    if not text:
        return 1.0
    try:
        factor = float(text)
    except ValueError:
        factor = math.nan
    if not (math.isfinite(factor) and factor > 0):
        raise ValueError(f"KORVEL_TEST_TIMEOUT_FACTOR must be a positive number, not {text!r}")
    return factor


TIMEOUT_FACTOR = _timeout_factor()
# Every wait of the tests for something that should happen, bounded so that a fault fails
# instead of hanging.
WAIT_SECONDS = 10.0 * TIMEOUT_FACTOR


class Reply:
    """A scripted answer to one command."""

    def __init__(self, result=ABSENT, error=None, *, delay=0.0, silent=False, raw=None, then=()):
        self.result = result
        self.error = error
        self.delay = delay
        self.silent = silent
        self.raw = raw
        self.then = list(then)

    def frame_for(self, command):
        if self.raw is not None:
            frame = dict(self.raw)
            frame.setdefault("id", command.get("id"))
            return frame
        frame = {"id": command.get("id"), "type": "reply"}
        if self.error is not None:
            code, message = self.error
            frame["status"] = "error"
            frame["error"] = {"code": code, "message": message}
        else:
            frame["status"] = "ok"
            if self.result is not ABSENT:
                frame["result"] = self.result
        return frame


def ok(result=ABSENT, **options):
    return Reply(result, **options)


def refuse(code, message="", **options):
    return Reply(error=(code, message), **options)


NO_REPLY = Reply(silent=True)


def event_frame(event, *, channel=None, payload=ABSENT, **members):
    frame = {"type": "event", "event": event}
    if channel is not None:
        frame["channel"] = channel
    frame.update(members)
    if payload is not ABSENT:
        frame["payload"] = payload
    return frame


class _Answering:
    """Frame log and reply rules shared by both peers."""

    def __init__(self):
        self.frames = []
        self.texts = []
        self._arrivals = []
        self._scripts = {}
        self._standing = {}
        self._changed = asyncio.Condition()
        self._pending = set()

    def script(self, verb, *replies):
        self._scripts.setdefault(verb, []).extend(replies)

    def on(self, verb, answer):
        self._standing[verb] = answer

    def commands(self, verb=None):
        return [f for f in self.frames if f.get("type") == "command" and (verb is None or f.get("verb") == verb)]

    def frames_on(self, connection):
        return [frame for came_on, frame in self._arrivals if came_on is connection]

    def default_reply(self, command):
        return ok()

    def _answer_for(self, command):
        verb = command.get("verb")
        queued = self._scripts.get(verb)
        if queued:
            return queued.pop(0)
        standing = self._standing.get(verb)
        if callable(standing):
            answer = standing(command)
            if answer is not None:
                return answer
        elif standing is not None:
            return standing
        return self.default_reply(command)

    async def _record(self, text, connection=None):
        frame = json.loads(text)
        async with self._changed:
            self.texts.append(text)
            self.frames.append(frame)
            self._arrivals.append((connection, frame))
            self._changed.notify_all()
        return frame

    async def _answer(self, connection, frame):
        if frame.get("type") != "command":
            return
        reply = self._answer_for(frame)
        if reply.silent:
            return
        if reply.delay:
            task = asyncio.get_running_loop().create_task(self._send_later(connection, reply, frame))
            self._pending.add(task)
            task.add_done_callback(self._pending.discard)
            return
        await _send_together(connection, [reply.frame_for(frame), *reply.then])

    async def _send_later(self, connection, reply, frame):
        await asyncio.sleep(reply.delay)
        await _send_together(connection, [reply.frame_for(frame), *reply.then])

    async def _serve_frames(self, connection):
        try:
            async for text in connection:
                frame = await self._record(text, connection)
                await self._answer(connection, frame)
        except ConnectionClosed:
            pass

    async def wait_until(self, condition, timeout=WAIT_SECONDS):
        """Waits until condition() is true; it is checked whenever something changes."""
        async with asyncio.timeout(timeout):
            async with self._changed:
                await self._changed.wait_for(condition)

    async def wait_for(self, match, count=None, timeout=WAIT_SECONDS):
        """The first frame that matches (a verb, or a predicate on the frame); with count,
        a list of the first `count` such frames."""
        if isinstance(match, str):
            verb = match
            match = lambda frame: frame.get("verb") == verb  # noqa: E731
        wanted = 1 if count is None else count
        found = lambda: [f for f in self.frames if match(f)]  # noqa: E731
        await self.wait_until(lambda: len(found()) >= wanted, timeout)
        return found()[0] if count is None else found()[:count]

    async def _cancel_pending(self):
        for task in list(self._pending):
            task.cancel()
        await asyncio.gather(*self._pending, return_exceptions=True)


async def ping(connection, timeout=WAIT_SECONDS):
    async with asyncio.timeout(timeout):
        pong = await connection.ping()
        return await pong


async def _send(connection, frame):
    try:
        await connection.send(json.dumps(frame))
    except ConnectionClosed:
        pass


async def _send_together(connection, frames):
    """The frames in one write on the transport, so that the client reads them together."""
    if len(frames) == 1:
        await _send(connection, frames[0])
        return
    try:
        async with connection.send_context():
            for frame in frames:
                connection.protocol.send_text(json.dumps(frame).encode())
            connection.transport.write(b"".join(connection.protocol.data_to_send()))
    except ConnectionClosed:
        pass


class ControlPeer(_Answering):
    """A fake korvel control endpoint for ControlClient."""

    def __init__(self, *, host="127.0.0.1", port=0, path="/control/ws", ssl=None):
        super().__init__()
        self.host = host
        self.port = port
        self.path = path
        self.ssl = ssl
        self.requests = []
        self.connections = []
        self.refuse_status = None
        self.resync_channels = []
        self.hello_result = None
        self._server = None

    @property
    def url(self):
        scheme = "ws" if self.ssl is None else "wss"
        return f"{scheme}://{self.host}:{self.port}{self.path}"

    async def start(self):
        # Left out when plain, so that a `serve` given its own ssl keyword keeps it.
        secure = {} if self.ssl is None else {"ssl": self.ssl}
        self._server = await serve(
            self._handle,
            self.host,
            self.port,
            subprotocols=[SUBPROTOCOL],
            process_request=self._process_request,
            compression=None,
            ping_interval=None,
            **secure,
        )
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        await self._cancel_pending()
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *_exc):
        await self.stop()

    def default_reply(self, command):
        verb = command.get("verb")
        if verb == "hello":
            if self.hello_result is not None:
                return ok(self.hello_result)
            args = command.get("args") or {}
            return ok({"app": args.get("app"), "protocol": args.get("protocol"), "subprotocol": SUBPROTOCOL})
        if verb == "resync":
            return ok({"channels": list(self.resync_channels)})
        return ok()

    async def _process_request(self, connection, request):
        async with self._changed:
            self.requests.append(request)
            self._changed.notify_all()
        if self.refuse_status is not None:
            return connection.respond(self.refuse_status, "refused\n")
        return None

    async def _handle(self, connection):
        async with self._changed:
            self.connections.append(connection)
            self._changed.notify_all()
        await self._serve_frames(connection)

    async def wait_connections(self, count, timeout=WAIT_SECONDS):
        await self.wait_until(lambda: len(self.connections) >= count, timeout)
        return self.connections[count - 1]

    async def push_event(self, event, *, channel=None, payload=ABSENT, connection=None, **members):
        target = connection if connection is not None else self.connections[-1]
        await _send(target, event_frame(event, channel=channel, payload=payload, **members))

    async def push_raw(self, frame, connection=None):
        await _send(connection if connection is not None else self.connections[-1], frame)

    async def drop(self, connection=None):
        target = connection if connection is not None else self.connections[-1]
        await target.close()


class DialRefused(Exception):
    def __init__(self, status, body):
        super().__init__(f"dial refused with HTTP {status}: {body!r}")
        self.status = status
        self.body = body


class Dialer(_Answering):
    """One per-call connection of korvel dialling a ControlServer."""

    def __init__(self, connection):
        super().__init__()
        self.connection = connection
        self._reader = None

    @classmethod
    async def open(cls, address, token="secret", *, authorization=ABSENT, timeout=WAIT_SECONDS):
        headers = {}
        if authorization is ABSENT:
            headers["Authorization"] = f"Bearer {token}"
        elif authorization is not None:
            headers["Authorization"] = authorization
        try:
            connection = await connect(
                f"ws://{address}/",
                subprotocols=[SUBPROTOCOL],
                additional_headers=headers,
                compression=None,
                proxy=None,
                open_timeout=timeout,
                ping_interval=None,
            )
        except InvalidStatus as refused:
            response = refused.response
            raise DialRefused(response.status_code, response.body.decode("utf-8", "replace")) from None
        dialer = cls(connection)
        dialer._reader = asyncio.get_running_loop().create_task(dialer._serve_frames(connection))
        return dialer

    @property
    def subprotocol(self):
        return self.connection.subprotocol

    async def push_start(self, channel, *, payload=ABSENT, **members):
        await self.push_event("StasisStart", channel=channel, payload=payload, **members)

    async def push_event(self, event, *, channel=None, payload=ABSENT, **members):
        await _send(self.connection, event_frame(event, channel=channel, payload=payload, **members))

    async def close(self):
        await self._cancel_pending()
        await self.connection.close()
        if self._reader is not None:
            await self._reader

    async def __aenter__(self):
        return self

    async def __aexit__(self, *_exc):
        await self.close()
