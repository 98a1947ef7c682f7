"""ControlClient against the fake control peer: connecting, commands, refusals (of its own
commands and of its calls' verbs), the run loop, stopping, and the class's own surface."""

import asyncio
import contextlib
import threading
import weakref

import pytest

import korvel_control
from call_fixtures import Lines, open_line  # noqa: F401
from korvel_control import ControlClient, ControlError, ControlServer
from peer import NO_REPLY, WAIT_SECONDS, ControlPeer, ok, refuse

# (wire name, display name) of every code a refusal can carry.
ERROR_CODES = [
    ("unauthorized", "Unauthorized"),
    ("forbidden", "Forbidden"),
    ("not_found", "NotFound"),
    ("bad_request", "BadRequest"),
    ("conflict", "Conflict"),
    ("invalid_state", "InvalidState"),
    ("rate_limited", "RateLimited"),
    ("originate_denied", "OriginateDenied"),
    ("unsupported_verb", "UnsupportedVerb"),
    ("unsupported_version", "UnsupportedVersion"),
    ("protocol_error", "ProtocolError"),
    ("unavailable", "Unavailable"),
]


# -- the class itself ---------------------------------------------------------------------


@pytest.mark.parametrize("cls, args", [(ControlClient, ("demo", "secret")), (ControlServer, ("demo", "secret"))])
def test_connection_classes_are_closed_to_extension(cls, args):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = cls(*args)
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)


@pytest.mark.parametrize(
    "args, kwargs, error, message, note",
    [
        (("demo",), {}, TypeError, "ControlClient.__new__() missing 1 required positional argument: 'token'", None),
        (("demo", "t"), {"protocol": -1}, OverflowError, None, "while processing 'protocol'"),
        (("demo", "t"), {"protocol": 2**32}, OverflowError, None, "while processing 'protocol'"),
        (("demo", "t"), {"protocol": None}, TypeError, None, "while processing 'protocol'"),
        (("demo", "t"), {"reply_timeout_ms": None}, TypeError, None, "while processing 'reply_timeout_ms'"),
        (("demo", "t"), {"reconnect_backoff_ms": -5}, OverflowError, None, "while processing 'reconnect_backoff_ms'"),
        (("demo", 7), {}, TypeError, "'int' object is not an instance of 'str'", "while processing 'token'"),
        (("demo", "t"), {"bogus": 1}, TypeError, "ControlClient.__new__() got an unexpected keyword argument 'bogus'", None),
    ],
)
def test_constructor_argument_errors(args, kwargs, error, message, note):
    with pytest.raises(error) as raised:
        ControlClient(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == ([note] if note else [])


async def test_zero_timeouts_are_accepted_and_construction_connects_nothing(peer, make_client):
    make_client(reply_timeout_ms=0, reconnect_backoff_ms=0)
    # A client made after it connects; its connection is the only one the peer sees.
    marker = make_client(app="marker")
    assert await marker.command("marker") is None
    assert len(peer.requests) == 1
    assert [(f["verb"], f["args"]) for f in peer.frames] == [
        ("hello", {"app": "marker", "protocol": 1}), ("marker", None)]


@pytest.mark.parametrize(
    "start",
    [
        lambda c: c.connect(),
        lambda c: c.describe(),
        lambda c: c.command("ping"),
        lambda c: c.originate("ch", "sip:a@b", media=True),
        lambda c: c.run(),
        lambda c: c.__aenter__(),
        lambda c: c.__aexit__(None, None, None),
    ],
)
def test_awaitable_methods_without_a_running_loop_raise_at_once(start):
    client = ControlClient("demo", "secret", url="ws://127.0.0.1:1/x")
    with pytest.raises(RuntimeError, match="no running event loop"):
        start(client)


async def _coroutine_handler(call):
    pass


@pytest.mark.parametrize("cls", [ControlClient, ControlServer])
@pytest.mark.parametrize(
    "handler", [_coroutine_handler, print, 42, None], ids=["coroutine_function", "plain", "int", "none"]
)
def test_on_call_returns_the_handler_itself_so_it_works_as_a_decorator(cls, handler):
    # `@instance.on_call` binds to the name whatever on_call returns.
    instance = cls("demo", "secret")
    try:
        assert instance.on_call(handler) is handler
    finally:
        instance.close()


# -- connecting ---------------------------------------------------------------------------


async def test_connect_presents_the_token_and_sends_hello_once(peer, make_client):
    client = make_client(app="billing", token="s3cret", protocol=7)
    assert await client.connect() is None
    assert await client.connect() is None

    assert len(peer.connections) == 1
    request = peer.requests[0]
    assert request.path == "/control/ws"
    assert request.headers["Authorization"] == "Bearer s3cret"
    assert request.headers["Sec-WebSocket-Protocol"] == "korvel-control.v1"
    assert peer.texts == ['{"id":"c-1","type":"command","verb":"hello","target":null,"args":{"app":"billing","protocol":7}}']


async def test_client_without_url_dials_the_default_endpoint():
    try:
        control_peer = await ControlPeer(port=9090).start()
    except OSError:
        pytest.skip("port 9090 is taken on this host")
    try:
        client = ControlClient("demo", "secret")
        await client.connect()
        client.close()
        assert control_peer.requests[0].path == "/control/ws"
    finally:
        await control_peer.stop()


async def test_concurrent_first_calls_share_one_connection(peer, client):
    peer.script("hello", NO_REPLY)
    pending = [client.command("ping", module="m"), client.describe(), client.connect()]
    hello = await peer.wait_for("hello")
    # The runtime starts its work in the order it was given: once a round trip begun after
    # the three bodies is back, all three have met the connect under way.
    async with ControlPeer() as elsewhere:
        marker = ControlClient("marker", "secret", url=elsewhere.url)
        try:
            assert await marker.command("marker") is None
        finally:
            marker.close()
    await answer_as_the_peer_would(peer, hello)
    results = await asyncio.gather(*pending)
    assert results == [None, None, None]
    assert len(peer.connections) == 1
    assert (peer.frames[0]["id"], peer.frames[0]["verb"]) == ("c-1", "hello")
    assert sorted(f["id"] for f in peer.frames[1:]) == ["c-2", "c-3"]
    assert sorted(f["verb"] for f in peer.frames[1:]) == ["describe", "ping"]


@pytest.mark.parametrize(
    "fail_first, message, code",
    [
        (lambda p: p.script("hello", refuse("unsupported_version", "too new")),
         "control command rejected (UnsupportedVersion): too new", "unsupported_version"),
        (lambda p: setattr(p, "refuse_status", 401),
         "unauthorized: the control token was rejected (HTTP 401)", None),
        (lambda p: setattr(p, "hello_result", {"app": "demo", "protocol": 1, "subprotocol": "Korvel-Control.v1"}),
         'handshake failed: server negotiated subprotocol "Korvel-Control.v1", expected "korvel-control.v1"', None),
    ],
)
async def test_failed_first_connect_stores_nothing_and_the_next_call_starts_afresh(
    peer, client, fail_first, message, code
):
    fail_first(peer)
    with pytest.raises(ControlError) as raised:
        await client.connect()
    assert str(raised.value) == message
    assert raised.value.code == code

    peer.refuse_status = None
    peer.hello_result = None
    assert await client.describe() is None
    frames = [f for f in peer.frames if f["verb"] in ("hello", "describe")]
    assert [(f["id"], f["verb"]) for f in frames[-2:]] == [("c-1", "hello"), ("c-2", "describe")]


async def test_unreachable_endpoint_raises_without_a_code(make_client):
    client = make_client(url="ws://127.0.0.1:1/control/ws")
    with pytest.raises(ControlError) as raised:
        await client.connect()
    assert raised.value.code is None


async def test_bad_url_is_refused_by_the_first_connect():
    client = ControlClient("demo", "secret", url="not a url")
    with pytest.raises(ControlError, match=r'^configuration error: invalid control url "not a url": '):
        await client.connect()


# -- commands -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda c: c.command("ping"), '"verb":"ping","target":null,"args":null}'),
        (lambda c: c.command("ping", None, None, None), '"verb":"ping","target":null,"args":null}'),
        (lambda c: c.command("stats", module="media", target={"b": 1, "a": [1, 2.5]}, args={"k": "v"}),
         '"module":"media","verb":"stats","target":{"a":[1,2.5],"b":1},"args":{"k":"v"}}'),
        (lambda c: c.command(verb="x", args={1: (True, None)}), '"verb":"x","target":null,"args":{"1":[true,null]}}'),
        (lambda c: c.describe(), '"verb":"describe","target":null,"args":null}'),
    ],
)
async def test_commands_are_sent_as_given(peer, client, call, text):
    await call(client)
    assert peer.texts[-1] == '{"id":"c-2","type":"command",' + text


@pytest.mark.parametrize(
    "reply, expected",
    [
        (ok(), None),
        (ok(None), None),
        (ok({"b": 1, "a": {"d": 2, "c": [1, "x"]}}), {"a": {"c": [1, "x"], "d": 2}, "b": 1}),
        (ok([1, 2.5, "z"]), [1, 2.5, "z"]),
        (ok("text"), "text"),
    ],
)
async def test_command_and_describe_resolve_to_the_reply_result(peer, client, reply, expected):
    peer.script("stats", reply)
    peer.script("describe", reply)
    for start in (lambda: client.command("stats"), client.describe):
        result = await start()
        assert result == expected
        if isinstance(expected, dict):
            assert list(result) == sorted(result)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"args": {"x": float("nan")}}, ValueError),
        ({"target": {"x": float("inf")}}, ValueError),
        ({"args": object()}, TypeError),
        ({"module": 5}, TypeError),
        ({"verb": None}, TypeError),
    ],
)
async def test_command_arguments_without_a_json_form_raise_before_anything_is_sent(peer, client, kwargs, error):
    kwargs = {"verb": "ping", **kwargs}
    with pytest.raises(error):
        client.command(**kwargs)
    # A command sent after the refused one opens the connection and is its first command.
    assert await client.command("marker") is None
    assert len(peer.requests) == 1
    assert [f["verb"] for f in peer.frames] == ["hello", "marker"]


# Where a refusal comes back: each gives what answers the command, the verb on the wire,
# the command's start and a later command that must still be answered.
def by_the_client(method, verb, *args, **kwargs):
    async def route(peer, client, open_line):
        return peer, verb, lambda: getattr(client, method)(*args, **kwargs), lambda: client.command("after")

    route.__name__ = f"client.{method}"
    return route


def by_a_call(method, verb, *args, **kwargs):
    async def route(peer, client, open_line):
        line = await open_line()
        return line.dialer, verb, lambda: getattr(line.call, method)(*args, **kwargs), line.call.hangup

    route.__name__ = f"call.{method}"
    return route


REFUSED = [
    by_the_client("command", "ping", "ping"),
    by_the_client("describe", "describe"),
    by_the_client("originate", "originate", "ch-1", "sip:bob@example.com", media=True),
    by_a_call("answer", "answer"),
    by_a_call("bridge", "bridge", "ch-2"),
    by_a_call("get_header", "get_header", "X"),
    by_a_call("get_var", "get_var", "k"),
    by_a_call("play", "play", db_id=1),
    by_a_call("record_start", "record_start"),
    by_a_call("command", "custom", "custom"),
]


@pytest.mark.parametrize("code, display", ERROR_CODES, ids=[code for code, _ in ERROR_CODES])
@pytest.mark.parametrize("route", REFUSED, ids=[route.__name__ for route in REFUSED])
async def test_a_refusal_is_a_control_error_with_its_code(peer, client, open_line, route, code, display):
    answering, verb, start, later = await route(peer, client, open_line)
    answering.on(verb, refuse(code, "no such channel"))
    with pytest.raises(ControlError) as raised:
        await start()
    assert raised.value.code == code
    assert str(raised.value) == f"control command rejected ({display}): no such channel"
    # Only the command failed.
    assert await later() is None


async def timed_on_a_client(stack, peer, make_client, connected, reply_timeout_ms):
    client = await connected(make_client(reply_timeout_ms=reply_timeout_ms))
    peer.script("silent", NO_REPLY)

    async def goes_on():
        assert await client.command("after") is None
        assert [f["verb"] for f in peer.frames_on(peer.connections[-1])] == ["hello", "silent", "after"]

    return lambda: client.command("silent"), lambda: peer.wait_for("silent"), goes_on


async def timed_on_a_call(stack, peer, make_client, connected, reply_timeout_ms):
    lines = await Lines(reply_timeout_ms=reply_timeout_ms).start()
    stack.push_async_callback(lines.stop)
    line = await lines.open("ch-1")
    line.dialer.script("answer", NO_REPLY)

    async def goes_on():
        await line.push("ChannelDtmfReceived", {"digit": "1"})
        assert (await asyncio.wait_for(line.call.next_event(), WAIT_SECONDS))["payload"] == {"digit": "1"}

    return line.call.answer, lambda: line.dialer.wait_for("answer"), goes_on


@pytest.mark.parametrize(
    "timed, reply_timeout_ms, shown",
    [
        (timed_on_a_client, 1000, "1s"),
        (timed_on_a_call, 1500, "1.5s"),
        (timed_on_a_call, 250, "250ms"),
        (timed_on_a_call, 0, "0ns"),
    ],
    ids=["client-1s", "server-1.5s", "server-250ms", "server-0ns"],
)
async def test_a_reply_timeout_fails_only_its_command_with_a_control_error_without_a_code(
    peer, make_client, connected, timed, reply_timeout_ms, shown
):
    async with contextlib.AsyncExitStack() as stack:
        start, sent, goes_on = await timed(stack, peer, make_client, connected, reply_timeout_ms)
        with pytest.raises(ControlError) as raised:
            await asyncio.wait_for(start(), WAIT_SECONDS)
        assert str(raised.value) == f"timed out awaiting a reply after {shown}"
        assert raised.value.code is None
        assert type(raised.value) is ControlError
        # It timed out waiting for its own reply: the command went out.
        await sent()
        await goes_on()


async def test_an_awaitable_never_awaited_still_sends_its_command(peer, client):
    client.command("fire-and-forget", args={"n": 1})
    frame = await peer.wait_for("fire-and-forget")
    assert frame["args"] == {"n": 1}


async def test_cancelling_an_outstanding_command_gives_cancelled_error_and_the_frame_is_sent(peer, client):
    peer.script("slow", NO_REPLY)
    task = asyncio.ensure_future(client.command("slow"))
    slow = await peer.wait_for("slow")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The late reply is dropped; the connection goes on serving. The next reply comes
    # behind the late one on the connection, so the late one has been read by then.
    await peer.push_raw({"id": slow["id"], "type": "reply", "status": "ok", "result": "late"})
    peer.script("next", ok(1))
    assert await client.command("next") == 1
    assert len(peer.connections) == 1


async def test_cancelling_before_the_connection_exists_leaves_the_client_usable(peer, client):
    peer.script("hello", NO_REPLY)
    task = asyncio.ensure_future(client.describe())
    hello = await peer.wait_for("hello")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await answer_as_the_peer_would(peer, hello)
    assert await client.command("after") is None
    assert peer.commands("after")


# -- run, shutdown, close -----------------------------------------------------------------


async def answer_as_the_peer_would(peer, command):
    """Answers a command the peer held, with the reply it would have given at once."""
    await peer.push_raw(peer.default_reply(command).frame_for(command))


# Each brings a run to one of its phases and shuts the client down there; the run it
# started.
async def while_the_first_connect_is_under_way(peer, client, start_run):
    peer.script("hello", NO_REPLY)
    running = asyncio.ensure_future(client.run())
    hello = await peer.wait_for("hello")
    assert client.shutdown() is None
    await answer_as_the_peer_would(peer, hello)
    return running


async def while_connected(peer, client, start_run):
    running = asyncio.ensure_future(client.run())
    await peer.wait_for("hello")
    assert await client.command("ping") is None
    assert client.shutdown() is None
    return running


def from_inside_a_handler(plain):
    async def phase(peer, client, start_run):
        handled_on = []

        def stop(call):
            handled_on.append(threading.get_ident())
            assert client.shutdown() is None

        async def handle(call):
            stop(call)

        client.on_call(stop if plain else handle)
        running = await start_run(client)
        await peer.push_event("StasisStart", channel="ch-1")
        await asyncio.wait_for(asyncio.shield(running), WAIT_SECONDS)
        # A plain handler runs on a runtime thread, an async one on this loop.
        assert (handled_on[0] != threading.get_ident()) is plain
        return running

    return phase


@pytest.mark.parametrize(
    "phase",
    [while_the_first_connect_is_under_way, while_connected, from_inside_a_handler(False), from_inside_a_handler(True)],
    ids=["first_connect_under_way", "connected", "inside_an_async_handler", "inside_a_plain_handler"],
)
async def test_shutdown_ends_the_run_and_later_commands_fail_closed(peer, client, start_run, phase):
    running = await phase(peer, client, start_run)
    assert await asyncio.wait_for(running, WAIT_SECONDS) is None
    for start in (lambda: client.command("after"), client.describe):
        with pytest.raises(ControlError) as raised:
            await start()
        assert str(raised.value) == "control connection is closed"
        assert raised.value.code is None
    # A stopped client stays stopped: connect is satisfied, run ends at once.
    assert await client.connect() is None
    assert await asyncio.wait_for(client.run(), WAIT_SECONDS) is None
    assert len(peer.connections) == 1
    # Closed, the connection has brought the peer all it will ever bring.
    await asyncio.wait_for(peer.connections[0].wait_closed(), WAIT_SECONDS)
    assert peer.commands("after") == peer.commands("describe") == []


async def test_shutdown_before_any_connect_changes_nothing(peer, client):
    assert client.shutdown() is None
    assert await client.connect() is None
    assert await client.command("ping") is None


async def test_run_reconnects_and_resyncs_after_the_connection_drops(peer, make_client):
    client = make_client(reconnect_backoff_ms=50)
    running = asyncio.ensure_future(client.run())
    await peer.wait_for("hello")
    await peer.drop()
    await peer.wait_for("resync")
    hellos = await peer.wait_for("hello", count=2)
    assert [f["id"] for f in hellos] == ["c-1", "c-2"]
    assert await client.command("ping") is None
    client.shutdown()
    assert await asyncio.wait_for(running, WAIT_SECONDS) is None


async def test_run_raises_when_a_reconnect_is_refused_with_an_http_status(peer, make_client):
    client = make_client(reconnect_backoff_ms=50)
    running = asyncio.ensure_future(client.run())
    await peer.wait_for("hello")
    peer.refuse_status = 503
    await peer.drop()
    with pytest.raises(ControlError) as raised:
        await asyncio.wait_for(running, WAIT_SECONDS)
    assert str(raised.value) == "unauthorized: the control token was rejected (HTTP 503)"
    assert raised.value.code is None


async def test_async_with_closes_the_client_on_an_exception(peer):
    with pytest.raises(KeyError):
        async with ControlClient("demo", "secret", url=peer.url) as client:
            assert isinstance(client, ControlClient)
            await client.connect()
            raise KeyError("inside")
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await client.command("ping")


async def test_async_with_returns_the_object_itself(peer):
    client = ControlClient("demo", "secret", url=peer.url)
    async with client as entered:
        assert entered is client
    assert peer.requests == []


async def test_aexit_refuses_keyword_arguments(client):
    with pytest.raises(TypeError):
        client.__aexit__(exc=None)


@pytest.mark.parametrize("cls", [ControlClient, ControlServer])
def test_aexit_refusals_name_their_own_class(cls):
    instance = cls("demo", "secret")
    try:
        with pytest.raises(TypeError) as raised:
            instance.__aexit__(exc=None)
        assert str(raised.value) == f"{cls.__name__}.__aexit__() got an unexpected keyword argument 'exc'"
    finally:
        instance.close()


# -- the interpreter going away -----------------------------------------------------------


def test_after_the_exit_hook_replies_are_no_longer_converted(run_script):
    result = run_script(
        """
        import asyncio
        import korvel_control
        from peer import ControlPeer, refuse

        async def main():
            async with ControlPeer() as peer:
                client = korvel_control.ControlClient("demo", "secret", url=peer.url)
                await client.connect()
                korvel_control._mark_interpreter_going_away()
                peer.script("ping", refuse("not_found", "gone"))
                try:
                    await client.command("ping")
                except korvel_control.ControlError as error:
                    print("refused:", error, hasattr(error, "code"))
                for start in (client.describe, lambda: client.command("stats")):
                    try:
                        print("resolved:", await start())
                    except korvel_control.ControlError as error:
                        print("gone:", error, hasattr(error, "code"))
                client.close()

        asyncio.run(main())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: control command rejected (NotFound): gone False",
        "gone: the Python interpreter shut down while this command was in flight False",
        "gone: the Python interpreter shut down while this command was in flight False",
    ]
