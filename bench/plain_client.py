"""The yardstick: the control client an application would write on `websockets` alone.

It does the work the module does for the benchmark, no less: the opening handshake with the
token and the subprotocol, `hello`, command ids, one future per command with a reply timeout,
and per call an object with its own event queue, handed to the application's handler as a
task on the loop.
"""

import asyncio
import json

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

SUBPROTOCOL = "korvel-control.v1"


class PlainControlError(Exception):
    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class PlainCall:
    __slots__ = ("channel_id", "call_id", "sip_call_id", "app", "payload", "_client", "_target",
                 "_events")

    def __init__(self, client, frame):
        self.channel_id = frame.get("channel")
        self.call_id = frame.get("call_id")
        self.sip_call_id = frame.get("sip_call_id")
        self.app = frame.get("app")
        self.payload = frame.get("payload")
        self._client = client
        self._target = {"channel": self.channel_id}
        self._events = asyncio.Queue()

    def answer(self):
        return self._client.command("answer", module="sip", target=self._target, args={})

    def play_file(self, file):
        return self._client.command("play", module="sip", target=self._target,
                                    args={"file": file})

    def hangup(self):
        return self._client.command("hangup", module="sip", target=self._target, args={})

    async def next_event(self):
        return await self._events.get()


class PlainClient:
    def __init__(self, app, token, url, reply_timeout=10.0):
        self._app = app
        self._token = token
        self._url = url
        self._reply_timeout = reply_timeout
        self._handler = None
        self._ws = None
        self._reader = None
        self._counter = 0
        self._pending = {}
        self._calls = {}
        self._handlers = set()

    def on_call(self, handler):
        self._handler = handler
        return handler

    async def connect(self):
        self._ws = await connect(
            self._url,
            subprotocols=[SUBPROTOCOL],
            additional_headers={"Authorization": f"Bearer {self._token}"},
            proxy=None,
        )
        self._reader = asyncio.get_running_loop().create_task(self._read())
        hello = await self.command("hello", args={"app": self._app, "protocol": 1})
        if not isinstance(hello, dict) or hello.get("subprotocol") != SUBPROTOCOL:
            raise PlainControlError(f"bad hello reply: {hello!r}")

    async def close(self):
        if self._ws is not None:
            await self._ws.close()
        if self._reader is not None:
            await self._reader
        for task in list(self._handlers):
            task.cancel()
        await asyncio.gather(*self._handlers, return_exceptions=True)

    async def command(self, verb, module=None, target=None, args=None):
        self._counter += 1
        command_id = f"c-{self._counter}"
        frame = {"id": command_id, "type": "command"}
        if module is not None:
            frame["module"] = module
        frame["verb"] = verb
        frame["target"] = target
        frame["args"] = args
        reply = asyncio.get_running_loop().create_future()
        self._pending[command_id] = reply
        try:
            await self._ws.send(json.dumps(frame, separators=(",", ":")))
            async with asyncio.timeout(self._reply_timeout):
                return await reply
        finally:
            self._pending.pop(command_id, None)

    async def _read(self):
        try:
            async for text in self._ws:
                frame = json.loads(text)
                kind = frame.get("type")
                if kind == "reply":
                    self._settle(frame)
                elif kind == "event":
                    self._dispatch(frame)
        except ConnectionClosed:
            pass
        finally:
            for reply in self._pending.values():
                if not reply.done():
                    reply.set_exception(PlainControlError("control connection is closed"))

    def _settle(self, frame):
        reply = self._pending.pop(frame.get("id"), None)
        if reply is None or reply.done():
            return
        if frame.get("status") == "ok":
            reply.set_result(frame.get("result"))
        else:
            error = frame.get("error") or {}
            reply.set_exception(PlainControlError(error.get("message", ""), error.get("code")))

    def _dispatch(self, frame):
        channel = frame.get("channel")
        name = frame.get("event")
        if name == "StasisStart":
            call = PlainCall(self, frame)
            replaced = self._calls.get(channel)
            if replaced is not None:
                replaced.put_nowait(None)
            self._calls[channel] = call._events
            if self._handler is not None:
                task = asyncio.get_running_loop().create_task(self._handler(call))
                self._handlers.add(task)
                task.add_done_callback(self._handlers.discard)
            return
        events = self._calls.get(channel)
        if events is None:
            return
        events.put_nowait({"kind": name, "payload": frame.get("payload")})
        if name == "StasisEnd":
            events.put_nowait(None)
            del self._calls[channel]
