"""ControlClient against the fake control peer: connecting, commands, refusals, the run
loop, stopping, and the class's own surface."""

import asyncio
import inspect
import threading
import weakref

import pytest

import korvel_control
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


@pytest.mark.parametrize(
    "member, signature",
    [
        (ControlClient, "(app, token, url=None, protocol=1, reply_timeout_ms=10000, reconnect_backoff_ms=1000)"),
        (ControlClient.on_call, "($self, handler)"),
        (ControlClient.connect, "($self)"),
        (ControlClient.describe, "($self)"),
        (ControlClient.command, "($self, verb, module=None, target=None, args=None)"),
        (ControlClient.run, "($self)"),
        (ControlClient.shutdown, "($self)"),
        (ControlClient.close, "($self)"),
        (ControlClient.__aenter__, "($self)"),
        (ControlClient.__aexit__, "($self, *_args)"),
    ],
)
def test_members_carry_their_text_signatures(member, signature):
    assert member.__text_signature__ == signature


def test_class_doc_follows_the_signature():
    assert ControlClient.__doc__.startswith("The control client: construct it")
    assert ControlClient.__module__ == "korvel_control"
    assert str(inspect.signature(ControlClient)).startswith("(app, token, url=None")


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


def test_on_call_returns_the_handler_so_it_works_as_a_decorator():
    client = ControlClient("demo", "secret")

    @client.on_call
    async def handle(call):
        pass

    assert inspect.iscoroutinefunction(handle)
    assert client.on_call(42) == 42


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
    peer.script("hello", ok({"app": "demo", "protocol": 1, "subprotocol": "korvel-control.v1"}, delay=0.2))
    results = await asyncio.gather(client.command("ping", module="m"), client.describe(), client.connect())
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


@pytest.mark.parametrize("code, display", ERROR_CODES)
async def test_a_refusal_carries_its_code(peer, client, code, display):
    peer.script("ping", refuse(code, "nope"))
    with pytest.raises(ControlError) as raised:
        await client.command("ping")
    assert raised.value.code == code
    assert str(raised.value) == f"control command rejected ({display}): nope"


async def test_a_reply_timeout_is_a_control_error_without_a_code(peer, make_client):
    # The reply timeout also bounds the connect, which a busy machine can slow a lot.
    client = make_client(reply_timeout_ms=1000)
    peer.script("ping", NO_REPLY)
    with pytest.raises(ControlError) as raised:
        await client.command("ping")
    assert str(raised.value) == "timed out awaiting a reply after 1s"
    assert raised.value.code is None
    assert type(raised.value) is ControlError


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
    peer.script("hello", ok({"app": "demo", "protocol": 1, "subprotocol": "korvel-control.v1"}, delay=0.3))
    task = asyncio.ensure_future(client.describe())
    await peer.wait_for("hello")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await client.command("after") is None
    assert peer.commands("after")


# -- run, shutdown, close -----------------------------------------------------------------


async def test_shutdown_during_run_ends_it_and_later_commands_fail_closed(peer, client):
    running = asyncio.ensure_future(client.run())
    await peer.wait_for("hello")
    assert await client.command("ping") is None
    assert client.shutdown() is None
    assert await asyncio.wait_for(running, WAIT_SECONDS) is None
    with pytest.raises(ControlError) as raised:
        await client.command("ping")
    assert str(raised.value) == "control connection is closed"
    assert raised.value.code is None
    # A stopped client stays stopped: connect is satisfied, run ends at once.
    assert await client.connect() is None
    assert await asyncio.wait_for(client.run(), WAIT_SECONDS) is None
    assert len(peer.connections) == 1


@pytest.mark.parametrize("plain", [False, True], ids=["async_handler", "plain_handler"])
async def test_shutdown_from_inside_a_handler_ends_run(peer, client, start_run, plain):
    handled_on = []

    def stop(call):
        handled_on.append(threading.get_ident())
        client.shutdown()

    if plain:
        client.on_call(stop)
    else:
        async def handle(call):
            stop(call)

        client.on_call(handle)
    running = await start_run(client)
    await peer.push_event("StasisStart", channel="ch-1")
    assert await asyncio.wait_for(running, WAIT_SECONDS) is None
    # A plain handler runs on a runtime thread, an async one on this loop.
    assert (handled_on[0] != threading.get_ident()) is plain
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await client.command("ping")
    assert len(peer.connections) == 1


async def test_shutdown_while_the_first_connect_is_under_way_still_stops_the_client(peer, client):
    peer.script("hello", ok({"app": "demo", "protocol": 1, "subprotocol": "korvel-control.v1"}, delay=0.3))
    running = asyncio.ensure_future(client.run())
    await peer.wait_for("hello")
    client.shutdown()
    assert await asyncio.wait_for(running, WAIT_SECONDS) is None
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await client.describe()
    assert peer.commands("describe") == []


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
