"""Frames as they arrive: a member given twice fails the record it belongs to, nesting is
bounded, and numbers reach Python exactly as json.loads reads them from the frame's text.
A frame that fails is dropped and the connection carries on."""

import asyncio
import json

import pytest

from call_fixtures import WAIT_SECONDS, client_calls, open_line  # noqa: F401
from korvel_control import ControlError
from peer import NO_REPLY

LIMIT = 128


def nested(levels, inside=""):
    return "[" * levels + inside + "]" * levels


def same(a, b):
    """Equal, with the same types all the way down and floats to the bit."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, float):
        return repr(a) == repr(b)
    return a == b


NUMBERS = (
    "[18446744073709551616, -18446744073709551617, 340282366920938463463374607431768211456, "
    + "9" * 400
    + ", 18446744073709551615, -9223372036854775808, 1e308, 5e-324, -0.0, 0.1, 2.5e+20, 1.0]"
)


async def reply_raw(peer, client, text_for, verb="ping"):
    """Sends `verb` and answers it with the raw text text_for(id); the command's outcome."""
    peer.script(verb, NO_REPLY)
    pending = asyncio.ensure_future(client.command(verb))
    command = await peer.wait_for(lambda f: f.get("verb") == verb and f.get("id") not in peer.answered)
    peer.answered.add(command["id"])
    await peer.connections[-1].send(text_for(command["id"]))
    try:
        return await pending
    except ControlError as error:
        return error


@pytest.fixture(autouse=True)
def answered(peer):
    peer.answered = set()


@pytest.fixture
async def quick_client(make_client, connected):
    """A client whose reply timeout runs out soon, connected before any command is timed."""
    return await connected(make_client(reply_timeout_ms=1000))


@pytest.mark.parametrize(
    "members",
    [
        '"status":"ok","status":"error","result":1',
        '"status":"error","error":{"code":"conflict","code":"conflict","message":"m"}',
        '"status":"error","error":{"code":"conflict","message":"m"},"error":null',
        '"status":{"ok":null,"ok":null}',
        '"status":"ok","result":' + nested(LIMIT),
        '"status":"ok","result":' + nested(58000),
        '"status":"ok","result":[1e400]',
    ],
    ids=["status twice", "code twice", "error twice", "variant twice", "past the limit", "very deep", "overflow"],
)
async def test_a_reply_that_fails_is_dropped_and_its_command_times_out(peer, quick_client, members):
    connections = len(peer.connections)
    outcome = await reply_raw(peer, quick_client, lambda id: f'{{"id":"{id}","type":"reply",{members}}}')
    assert isinstance(outcome, ControlError)
    assert str(outcome) == "timed out awaiting a reply after 1s"
    # The session stays: the next command is answered on the same connection.
    assert await reply_raw(peer, quick_client, lambda id: f'{{"id":"{id}","type":"reply","status":"ok","result":7}}') == 7
    assert len(peer.connections) == connections
    assert [f["verb"] for f in peer.frames_on(peer.connections[-1])] == ["hello", "ping", "ping"]


@pytest.mark.parametrize(
    "result",
    [
        '{"k":1,"j":{"x":1,"x":2},"k":3}',
        nested(LIMIT - 1, "0"),
        NUMBERS,
        '"caf\\u00e9 \\ud83d\\ude00"',
        "{}",
        "[]",
    ],
    ids=["repeated inside", "at the limit", "numbers", "text", "empty object", "empty array"],
)
async def test_a_reply_result_is_what_json_loads_makes_of_it(peer, client, result):
    outcome = await reply_raw(
        peer, client, lambda id: f'{{"id":"{id}","type":"reply","status":"ok","result":{result}}}'
    )
    expected = json.loads(result)
    if isinstance(expected, dict):
        expected = {key: expected[key] for key in sorted(expected)}
    assert same(outcome, expected)


async def test_a_hello_result_with_a_member_twice_fails_the_connect(peer, client):
    outcome = await reply_raw(
        peer,
        client,
        lambda id: f'{{"id":"{id}","type":"reply","status":"ok",'
        '"result":{"app":"demo","protocol":1,"protocol":1,"subprotocol":"korvel-control.v1"}}',
        verb="hello",
    )
    assert isinstance(outcome, ControlError)
    assert str(outcome) == "handshake failed: bad hello reply: duplicate field `protocol`"


async def test_big_integers_are_sent_as_their_digits(peer, client):
    values = [2**64, -(2**64) - 1, 10**100, 2**63]
    await client.command("ping", args=values)
    command = await peer.wait_for("ping")
    assert command["args"] == values
    text = next(t for t in peer.texts if '"ping"' in t)
    assert '"args":[18446744073709551616,-18446744073709551617,1' + "0" * 100 + ",9223372036854775808]" in text


def self_referencing():
    loop = {"a": []}
    loop["a"].append(loop)
    return loop


@pytest.mark.parametrize(
    "args, message",
    [
        (json.loads(nested(LIMIT + 1)), "JSON nesting deeper than 128 levels is not accepted"),
        (self_referencing(), "Circular reference detected"),
    ],
    ids=["past the limit", "self-referencing"],
)
async def test_arguments_that_cannot_be_written_raise_before_anything_is_sent(peer, client, open_line, args, message):
    line = await open_line()
    with pytest.raises(ValueError, match=message):
        client.command("ping", args=args)
    with pytest.raises(ValueError, match=message):
        line.call.command("ping", args=args)
    assert await client.command("ping", args=json.loads(nested(LIMIT))) is None
    await line.call.command("marker")
    assert [c["verb"] for c in line.commands()] == ["marker"]
    assert [c["verb"] for c in peer.commands()] == ["hello", "ping"]


EVENTS = [
    ('"channel":"ch-1","channel":"ch-1"', False),
    ('"channel":"ch-1","event":"X"', False),
    ('"channel":"ch-1","payload":' + nested(LIMIT - 1), True),
    ('"channel":"ch-1","payload":' + nested(LIMIT), False),
    ('"channel":"ch-1","payload":' + nested(58000), False),
    ('"channel":"ch-1","payload":{"n":1e400}', False),
    ('"channel":"ch-1","payload":{"n":1,"n":2}', True),
    ('"channel":"ch-1","payload":' + NUMBERS, True),
]


async def next_events_after(call, send, members_list):
    for members in members_list:
        await send(f'{{"type":"event","event":"X",{members}}}')
    await send('{"type":"event","event":"Marker","channel":"ch-1"}')
    events = []
    while True:
        event = await asyncio.wait_for(call.next_event(), WAIT_SECONDS)
        if event["kind"] == "Marker":
            return events
        events.append(event)


def expected_events(members_list):
    return [
        {"kind": "X", "payload": json.loads(f"{{{members}}}")["payload"]}
        for members, kept in EVENTS
        if kept and members in members_list
    ]


async def test_events_that_fail_are_dropped_in_server_mode(open_line):
    line = await open_line()
    members_list = [members for members, _ in EVENTS]
    events = await next_events_after(line.call, line.dialer.connection.send, members_list)
    assert len(events) == len(expected_events(members_list))
    assert all(map(same, events, expected_events(members_list)))


async def test_events_that_fail_are_dropped_in_client_mode(peer, client_calls):
    await peer.push_event("StasisStart", channel="ch-1")
    call = await client_calls.call_for("ch-1")
    members_list = [members for members, _ in EVENTS]
    events = await next_events_after(call, peer.connections[-1].send, members_list)
    assert len(events) == len(expected_events(members_list))
    assert all(map(same, events, expected_events(members_list)))
    assert len(peer.connections) == 1
