"""ControlServer: the bind address, binding once, serving dialled per-call connections and
the token check they pass."""

import asyncio
import socket

import pytest

from korvel_control import ControlError, ControlServer
from log_fixtures import logs  # noqa: F401
from peer import WAIT_SECONDS, DialRefused, Dialer, refuse

WAIT = WAIT_SECONDS


@pytest.fixture
def make_server():
    made = []

    def make(app="demo", token="secret", bind="127.0.0.1:0", **options):
        server = ControlServer(app, token, bind, **options)
        made.append(server)
        return server

    yield make
    for server in made:
        server.close()


@pytest.mark.parametrize(
    "bind",
    [
        "localhost:8790",
        "127.0.0.1",
        "127.0.0.1:",
        "127.0.0.1:65536",
        "127.0.0.1:-1",
        "127.0.0.1:80x",
        "256.0.0.1:80",
        "::1:8790",
        "[::1]",
        "[::1]8790",
        "[127.0.0.1]:80",
        " 127.0.0.1:80",
        "",
        'quote"back\\slash\tand\ntab:1',
    ],
)
def test_unparsable_bind_addresses_are_refused_at_construction(bind):
    with pytest.raises(ValueError) as raised:
        ControlServer("demo", "secret", bind)
    quoted = bind.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t").replace("\n", "\\n")
    assert str(raised.value) == f'invalid bind address "{quoted}": invalid socket address syntax'


@pytest.mark.parametrize("bind", ["0.0.0.0:8790", "127.0.0.1:0", "[::1]:65535", "[::]:0"])
def test_socket_addresses_are_accepted_and_nothing_is_bound(bind):
    server = ControlServer("demo", "secret", bind)
    assert server.local_addr is None


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        ({"reply_timeout_ms": None}, TypeError, "while processing 'reply_timeout_ms'"),
        ({"reply_timeout_ms": -1}, OverflowError, "while processing 'reply_timeout_ms'"),
        ({"bind": 8790}, TypeError, "while processing 'bind'"),
    ],
)
def test_constructor_conversion_errors(kwargs, error, note):
    with pytest.raises(error) as raised:
        ControlServer("demo", "secret", **kwargs)
    assert raised.value.__notes__ == [note]


def test_without_a_bind_the_default_address_is_used_once_bound():
    server = ControlServer("demo", "secret", None)
    assert server.local_addr is None

    async def bind():
        return await server.bind()

    try:
        address = asyncio.run(bind())
    except ControlError as error:
        pytest.skip(f"the default port is taken on this host: {error}")
    assert address == "0.0.0.0:8790" == server.local_addr


async def test_bind_with_port_zero_reports_the_chosen_port_every_time(make_server):
    server = make_server()
    first, second = await asyncio.gather(server.bind(), server.bind())
    host, port = first.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert second == first == server.local_addr
    serving = server.serve()
    assert await server.bind() == first
    serving.cancel()


async def test_a_port_in_use_fails_the_bind_and_a_later_bind_tries_again(make_server):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    server = make_server(bind=f"127.0.0.1:{port}")
    try:
        with pytest.raises(ControlError) as raised:
            await server.bind()
        assert str(raised.value).startswith(f"configuration error: bind 127.0.0.1:{port}: ")
        assert raised.value.code is None
        assert server.local_addr is None
    finally:
        taken.close()
    assert await server.bind() == f"127.0.0.1:{port}"


async def test_dialled_calls_reach_the_handler_and_send_on_their_own_connection(make_server):
    server = make_server()
    calls = asyncio.Queue()

    @server.on_call
    async def handle(call):
        await calls.put(call)
        await call.answer()

    address = await server.bind()
    serving = server.serve()
    first = await Dialer.open(address, "secret")
    second = await Dialer.open(address, "secret")
    assert first.subprotocol == "korvel-control.v1"
    await first.push_start("ch-1", app="demo", call_id="call-1", payload={"from": "sip:a@b"})
    one = await asyncio.wait_for(calls.get(), WAIT)
    answered = await first.wait_for("answer")
    await second.push_start("ch-2")
    two = await asyncio.wait_for(calls.get(), WAIT)
    answered_two = await second.wait_for("answer")

    assert (one.channel_id, one.call_id, one.app, one.payload) == ("ch-1", "call-1", "demo", {"from": "sip:a@b"})
    assert two.channel_id == "ch-2"
    assert answered["target"] == {"channel": "ch-1"} and answered_two["target"] == {"channel": "ch-2"}
    # One counter for the whole server: ids keep rising across connections.
    assert (answered["id"], answered_two["id"]) == ("c-1", "c-2")
    assert second.commands("answer") == [answered_two] and first.commands("answer") == [answered]
    await first.close()
    await second.close()
    serving.cancel()


# Tries at a race, 300 in all: each batch is a case of its own, with its own time limit.
DIALS_PER_BATCH = 30


@pytest.mark.parametrize("batch", range(10))
async def test_every_dialled_call_pushed_at_once_reaches_the_handler(make_server, batch):
    # The StasisStart goes out as soon as the upgrade is answered, as korvel sends it.
    server = make_server()
    calls = asyncio.Queue()

    @server.on_call
    async def handle(call):
        await call.answer()
        await calls.put(call.channel_id)

    serving = server.serve()
    address = await server.bind()
    for dial in range(batch * DIALS_PER_BATCH, (batch + 1) * DIALS_PER_BATCH):
        async with await Dialer.open(address, "secret") as dialer:
            await dialer.push_start(f"ch-{dial}")
            assert await asyncio.wait_for(calls.get(), WAIT) == f"ch-{dial}"
            answered = await dialer.wait_for("answer")
            assert answered["target"] == {"channel": f"ch-{dial}"}
    serving.cancel()


async def test_a_refused_verb_raises_in_the_handler_with_its_code(make_server):
    server = make_server()
    outcome = asyncio.Queue()

    @server.on_call
    async def handle(call):
        try:
            await call.answer()
        except ControlError as error:
            await outcome.put((str(error), error.code))

    address = await server.bind()
    server.serve()
    async with await Dialer.open(address, "secret") as dialer:
        dialer.script("answer", refuse("invalid_state", "already answered"))
        await dialer.push_start("ch-1")
        assert await asyncio.wait_for(outcome.get(), WAIT) == (
            "control command rejected (InvalidState): already answered", "invalid_state")


@pytest.mark.parametrize(
    "authorization, accepted",
    [
        ("Bearer secret", True),
        ("bearer secret", True),
        ("BEARER secret", False),
        ("Bearer  secret", False),
        ("Bearer Secret", False),
        ("secret", False),
        ("Basic secret", False),
        (None, False),
    ],
)
async def test_the_token_check_of_a_dial(make_server, authorization, accepted):
    server = make_server()
    address = await server.bind()
    serving = server.serve()
    if accepted:
        dialer = await Dialer.open(address, authorization=authorization)
        assert dialer.subprotocol == "korvel-control.v1"
        await dialer.close()
    else:
        with pytest.raises(DialRefused) as refused:
            await Dialer.open(address, authorization=authorization)
        assert (refused.value.status, refused.value.body) == (401, "unauthorized")
    serving.cancel()


async def test_serve_without_a_handler_accepts_and_drops_calls(make_server, logs):
    server = make_server()
    address = await server.bind()
    server.serve()
    async with await Dialer.open(address, "secret") as dialer:
        await dialer.push_start("ch-1")
        [dropped] = await logs.wait_for("control(sip): no handler/stream \u2014 call dropped")
        assert dropped.fields == {"channel": "ch-1"}
    # Closed by the closing handshake: whatever the server wrote before its close frame
    # has been read.
    assert dialer.frames == []


async def test_a_serve_keeps_its_handler_after_on_call_and_close(make_server):
    server = make_server()
    used = asyncio.Queue()
    loop = asyncio.get_running_loop()
    # A plain handler runs on a runtime thread: it hands over through the loop.
    server.on_call(lambda call: loop.call_soon_threadsafe(used.put_nowait, ("first", call.channel_id)))
    address = await server.bind()
    server.serve()
    server.on_call(lambda call: loop.call_soon_threadsafe(used.put_nowait, ("second", call.channel_id)))
    server.close()
    async with await Dialer.open(address, "secret") as dialer:
        await dialer.push_start("ch-1")
        assert await asyncio.wait_for(used.get(), WAIT) == ("first", "ch-1")
    assert server.local_addr == address


async def test_cancelling_serve_stops_accepting_and_a_later_serve_accepts_again(make_server):
    server = make_server()
    address = await server.bind()
    serving = asyncio.ensure_future(server.serve())
    async with await Dialer.open(address, "secret"):
        pass
    serving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await serving
    # The cancellation reaches the accept loop on the runtime a moment later: until then a
    # dial may still be accepted, after it none is. A dial unanswered for a fifth of the
    # wait is not one that a busy machine was slow to accept.
    async with asyncio.timeout(2 * WAIT):
        while True:
            try:
                dialer = await Dialer.open(address, "secret", timeout=WAIT / 5)
            except TimeoutError:
                break
            await dialer.close()
    again = server.run()
    async with await Dialer.open(address, "secret") as dialer:
        assert dialer.subprotocol == "korvel-control.v1"
    again.cancel()


async def test_async_with_drops_the_handler_and_lets_the_exception_through(make_server, logs):
    server = make_server()
    used = []
    with pytest.raises(KeyError):
        async with server as entered:
            assert entered is server
            entered.on_call(used.append)
            raise KeyError("inside")
    address = await server.bind()
    server.serve()
    async with await Dialer.open(address, "secret") as dialer:
        await dialer.push_start("ch-1")
        [dropped] = await logs.wait_for("control(sip): no handler/stream \u2014 call dropped")
        assert dropped.fields == {"channel": "ch-1"}
    assert used == []
