"""Every verb of Call: what it resolves to; and for those that are not a route or a dial,
the frame each sends and the argument errors it raises before anything is sent."""

import asyncio

import pytest

from call_fixtures import frame, ok, open_line, without_id  # noqa: F401
from korvel_control import ControlError
from peer import ABSENT, WAIT_SECONDS

# (method, positional, keyword, verb, args on the wire)
SENDS = [
    ("answer", (), {}, "answer", {}),
    ("answer_with", (200,), {}, "answer", {"code": 200}),
    ("answer_with", (200, None, None, None), {}, "answer", {"code": 200}),
    (
        "answer_with",
        (486,),
        {"reason": "Busy Here", "body": "v=0", "content_type": "application/sdp"},
        "answer",
        {"code": 486, "reason": "Busy Here", "body": "v=0", "content_type": "application/sdp"},
    ),
    ("answer_with", (0, ""), {"body": ""}, "answer", {"code": 0, "reason": "", "body": ""}),
    ("answer_anchored", (), {}, "answer", {"anchor": True}),
    (
        "answer_anchored",
        ("voice_ai",),
        {"ws_uri": "wss://ai/{call_id}"},
        "answer",
        {"anchor": True, "profile": "voice_ai", "ws_uri": "wss://ai/{call_id}"},
    ),
    ("ring", (), {}, "ring", {}),
    ("ring", (None,), {}, "ring", {}),
    ("ring", ("",), {}, "ring", {"reason": ""}),
    ("progress", (), {}, "progress", {}),
    ("reject", (65535,), {}, "reject", {"code": 65535}),
    ("reject", (403,), {"reason": "Forbidden"}, "reject", {"code": 403, "reason": "Forbidden"}),
    ("hangup", (), {}, "hangup", {}),
    ("hangup", (), {"reason": None}, "hangup", {}),
    ("hangup", ("",), {}, "hangup", {"reason": ""}),
    ("refer", ("sip:bob@example.com",), {}, "refer", {"to": "sip:bob@example.com"}),
    ("refer", ("",), {}, "refer", {"to": ""}),
    ("transfer", (), {"to": "sip:bob@example.com"}, "refer", {"to": "sip:bob@example.com"}),
    ("accept_refer", (), {}, "accept_refer", {}),
    ("accept_refer", (), {"mode": "sideways"}, "accept_refer", {"mode": "sideways"}),
    (
        "accept_refer",
        ("sip:carol@example.com", "sip:edge", "terminate", ""),
        {},
        "accept_refer",
        {"target": "sip:carol@example.com", "next_hop": "sip:edge", "mode": "terminate", "profile": ""},
    ),
    ("reject_refer", (603,), {}, "reject_refer", {"code": 603}),
    ("reject_refer", (0, ""), {}, "reject_refer", {"code": 0, "reason": ""}),
    ("bridge", ("ch-2",), {}, "bridge", {"with": "ch-2"}),
    ("bridge", ("ch-2", None), {}, "bridge", {"with": "ch-2"}),
    ("bridge", (), {"with_channel": "ch-2", "on_peer_hangup": "hold"}, "bridge", {"with": "ch-2", "on_peer_hangup": "hold"}),
    ("bridge", ("ch-1", "hangup"), {}, "bridge", {"with": "ch-1", "on_peer_hangup": "hangup"}),
    ("unbridge", (), {}, "unbridge", {}),
    ("unbridge", ("",), {}, "unbridge", {"reason": ""}),
    ("replace_peer", ("sip:carol",), {}, "replace_peer", {"target": "sip:carol"}),
    (
        "replace_peer",
        ("sip:carol",),
        {"timeout": 0, "replace_a_leg": False},
        "replace_peer",
        {"target": "sip:carol", "timeout": 0, "replace_a_leg": False},
    ),
    (
        "replace_peer",
        ("sip:carol", "sip:edge", True, "rtp_passthrough", 4294967295),
        {},
        "replace_peer",
        {
            "target": "sip:carol",
            "next_hop": "sip:edge",
            "replace_a_leg": True,
            "profile": "rtp_passthrough",
            "timeout": 4294967295,
        },
    ),
    ("set_header", ("X-Tenant", ""), {}, "set_header", {"name": "X-Tenant", "value": ""}),
    ("get_header", (), {"name": "X-Tenant"}, "get_header", {"name": "X-Tenant"}),
    ("remove_header", ("X-Tenant",), {}, "remove_header", {"name": "X-Tenant"}),
    ("play", (), {"file": "hello.wav"}, "play", {"file": "hello.wav"}),
    ("play", (None, 0), {}, "play", {"db_id": 0}),
    ("play", (), {"db_id": 18446744073709551615}, "play", {"db_id": 18446744073709551615}),
    ("play", (), {"blob": b""}, "play", {"blob": ""}),
    ("play", (), {"blob": bytearray(b"abcd")}, "play", {"blob": "YWJjZA=="}),
    ("play", (), {"blob": [0, 255, 16]}, "play", {"blob": "AP8Q"}),
    ("play", ("a.wav",), {"repeat": 2, "to_tag": "tag-1"}, "play", {"file": "a.wav", "repeat": 2, "to_tag": "tag-1"}),
    (
        "play",
        ("a.wav", None, None, 0, 1, 2, ""),
        {},
        "play",
        {"file": "a.wav", "repeat": 0, "start_ms": 1, "duration_ms": 2, "to_tag": ""},
    ),
    ("play_file", ("a.wav",), {}, "play", {"file": "a.wav"}),
    ("stop", (), {}, "stop", {}),
    ("dtmf", ("",), {}, "dtmf", {"digits": ""}),
    (
        "dtmf",
        ("12#",),
        {"duration_ms": 100, "volume_dbm0": -10, "pause_ms": 0, "to_tag": "t"},
        "dtmf",
        {"digits": "12#", "duration_ms": 100, "volume_dbm0": -10, "pause_ms": 0, "to_tag": "t"},
    ),
    ("dtmf", ("1",), {"volume_dbm0": -(2**63)}, "dtmf", {"digits": "1", "volume_dbm0": -(2**63)}),
    ("dtmf", ("1",), {"volume_dbm0": 2**63 - 1}, "dtmf", {"digits": "1", "volume_dbm0": 2**63 - 1}),
    ("hold", (), {}, "hold", {}),
    ("unhold", (), {}, "unhold", {}),
    ("stream_start", ("wss://tee",), {}, "stream_start", {"ws_uri": "wss://tee"}),
    (
        "stream_start",
        ("wss://tee", "caller", 2),
        {},
        "stream_start",
        {"ws_uri": "wss://tee", "direction": "caller", "channels": 2},
    ),
    ("stream_start", ("", ""), {"channels": 255}, "stream_start", {"ws_uri": "", "direction": "", "channels": 255}),
    ("stream_stop", (), {}, "stream_stop", {}),
    ("record_start", (), {}, "record_start", {}),
    ("record_start", ("BOTH", "Stereo"), {}, "record_start", {"direction": "both", "channels": "stereo"}),
    (
        "record_start",
        (),
        {"direction": "Ingress", "channels": "MONO", "max_duration_ms": 30000, "silence_ms": 0, "path": ""},
        "record_start",
        {"direction": "ingress", "channels": "mono", "max_duration_ms": 30000, "silence_ms": 0, "path": ""},
    ),
    ("record_start", (), {"direction": "egress"}, "record_start", {"direction": "egress"}),
    ("record_stop", (), {}, "record_stop", {}),
    ("record_stop", (None,), {}, "record_stop", {}),
    ("record_stop", ("",), {}, "record_stop", {"recording_id": ""}),
]


@pytest.mark.parametrize(
    "method, args, kwargs, verb, wire_args",
    SENDS,
    ids=[f"{row[0]}-{i}" for i, row in enumerate(SENDS)],
)
async def test_each_verb_sends_its_frame(open_line, method, args, kwargs, verb, wire_args):
    line = await open_line()
    await getattr(line.call, method)(*args, **kwargs)
    assert [without_id(c) for c in line.commands()] == [frame(verb, wire_args)]


@pytest.mark.parametrize(
    "args, verb, wire_args",
    [
        (("play",), "play", None),
        (("play", None), "play", None),
        (("", [1, "two"]), "", [1, "two"]),
        (("dtmf", 5), "dtmf", 5),
        (("set_var", {"key": "k", "value": "v"}), "set_var", {"key": "k", "value": "v"}),
        (("Answer",), "Answer", None),
        (("caf\u00e9 \"x\"",), "caf\u00e9 \"x\"", None),
    ],
)
async def test_command_sends_the_verb_text_and_args_unchanged(open_line, args, verb, wire_args):
    line = await open_line()
    await line.call.command(*args)
    assert [without_id(c) for c in line.commands()] == [frame(verb, wire_args)]


async def test_variables_travel_without_a_module(open_line):
    line = await open_line()
    await line.call.set_var("k", "")
    await line.call.get_var(key="k")
    assert [without_id(c) for c in line.commands()] == [
        frame("set_var", {"key": "k", "value": ""}, module=None),
        frame("get_var", {"key": "k"}, module=None),
    ]
    assert line.dialer.texts[0] == (
        '{"id":"%s","type":"command","verb":"set_var","target":{"channel":"ch-1"},'
        '"args":{"key":"k","value":""}}' % line.commands()[0]["id"]
    )


async def test_args_go_out_with_their_keys_sorted(open_line):
    line = await open_line()
    await line.call.answer_with(200, "OK", "v=0", "application/sdp")
    await line.call.command("custom", {"zeta": 1, "alpha": {"y": 2, "x": 1}})
    texts = line.dialer.texts
    assert texts[0].endswith('"args":{"body":"v=0","code":200,"content_type":"application/sdp","reason":"OK"}}')
    assert texts[1].endswith('"args":{"alpha":{"x":1,"y":2},"zeta":1}}')


async def test_transfer_is_refer_on_the_wire(open_line):
    line = await open_line()
    await line.call.refer("sip:bob@example.com")
    await line.call.transfer("sip:bob@example.com")
    refer, transfer = line.commands()
    assert without_id(refer) == without_id(transfer)
    assert line.dialer.texts[0].replace(refer["id"], "") == line.dialer.texts[1].replace(transfer["id"], "")


QUOTED_BAD = 'a"b\\\n'
QUOTED_BAD_SHOWN = '"a\\"b\\\\\\n"'

# (method, positional, keyword, exception, message or None, the parameter the note names)
REFUSALS = [
    ("answer", (1,), {}, TypeError, None, None),
    ("progress", (), {"now": True}, TypeError, None, None),
    ("ring", (), {"cause": "x"}, TypeError, "Call.ring() got an unexpected keyword argument 'cause'", None),
    ("ring", ("a", "b"), {}, TypeError, None, None),
    ("answer_with", (), {}, TypeError, None, None),
    ("answer_with", (200,), {"body": 5}, TypeError, "'int' object is not an instance of 'str'", "body"),
    ("answer_with", ("200",), {}, TypeError, None, "code"),
    ("answer_with", (200,), {"code": 200}, TypeError, "Call.answer_with() got multiple values for argument 'code'", None),
    ("reject", (65536,), {}, OverflowError, None, "code"),
    ("reject", (-1,), {}, OverflowError, None, "code"),
    ("reject", ("486",), {}, TypeError, None, "code"),
    ("reject", (None,), {}, TypeError, None, "code"),
    ("reject", (486, 5), {}, TypeError, None, "reason"),
    ("refer", (), {}, TypeError, None, None),
    ("refer", (None,), {}, TypeError, "'None' is not an instance of 'str'", "to"),
    ("transfer", (None,), {}, TypeError, None, "to"),
    ("transfer", (), {"target": "x"}, TypeError, "Call.transfer() got an unexpected keyword argument 'target'", None),
    ("accept_refer", (), {"mode": 1}, TypeError, None, "mode"),
    ("reject_refer", (), {}, TypeError, None, None),
    ("reject_refer", (65536,), {}, OverflowError, None, "code"),
    ("bridge", (), {}, TypeError, None, None),
    ("bridge", (5,), {}, TypeError, None, "with_channel"),
    ("bridge", (5, "sideways"), {}, TypeError, None, "with_channel"),
    ("bridge", ("ch-2", 1), {}, TypeError, None, "on_peer_hangup"),
    ("bridge", ("ch-2", "HOLD"), {}, ValueError, 'on_peer_hangup must be "hangup" or "hold", got "HOLD"', None),
    ("bridge", ("ch-2", ""), {}, ValueError, 'on_peer_hangup must be "hangup" or "hold", got ""', None),
    ("bridge", ("ch-2", QUOTED_BAD), {}, ValueError, f'on_peer_hangup must be "hangup" or "hold", got {QUOTED_BAD_SHOWN}', None),
    ("unbridge", (b"x",), {}, TypeError, None, "reason"),
    ("replace_peer", (), {}, TypeError, None, None),
    ("replace_peer", ("t",), {"replace_a_leg": 1}, TypeError, None, "replace_a_leg"),
    ("replace_peer", ("t",), {"timeout": 4294967296}, OverflowError, None, "timeout"),
    ("replace_peer", ("t",), {"timeout": -1}, OverflowError, None, "timeout"),
    ("replace_peer", ("t",), {"timeout": "30"}, TypeError, None, "timeout"),
    ("set_header", ("X-A",), {}, TypeError, None, None),
    ("set_header", ("X-A", 5), {}, TypeError, None, "value"),
    ("get_header", (None,), {}, TypeError, None, "name"),
    ("remove_header", (5,), {}, TypeError, None, "name"),
    ("set_var", (1, "v"), {}, TypeError, None, "key"),
    ("get_var", (), {}, TypeError, None, None),
    ("command", (5,), {}, TypeError, None, "verb"),
    ("command", ("x", {1, 2}), {}, TypeError, "Object of type set is not JSON serializable", None),
    ("command", ("x", [float("nan")]), {}, ValueError, None, None),
    ("play", (), {}, ValueError, "play requires exactly one of file (str), db_id (int), or blob (bytes)", None),
    ("play", (None,), {}, ValueError, "play requires exactly one of file (str), db_id (int), or blob (bytes)", None),
    ("play", ("a.wav", 1), {}, ValueError, "play requires exactly one of file (str), db_id (int), or blob (bytes)", None),
    ("play", ("a.wav", 1, b"x"), {}, ValueError, "play requires exactly one of file (str), db_id (int), or blob (bytes)", None),
    ("play", (5, 1), {}, TypeError, None, "file"),
    ("play", ("a.wav", None, None, -1), {}, OverflowError, None, "repeat"),
    ("play", (), {"db_id": -1}, OverflowError, None, "db_id"),
    ("play", (), {"db_id": 2**64}, OverflowError, None, "db_id"),
    ("play", (), {"blob": "text"}, TypeError, None, "blob"),
    ("play", (), {"blob": 5}, TypeError, None, "blob"),
    ("play", (), {"blob": [1, 256]}, OverflowError, None, "blob"),
    ("play", (), {"file": "a.wav", "start_ms": 2**64}, OverflowError, None, "start_ms"),
    ("play", (), {"file": "a.wav", "duration_ms": 1.5}, TypeError, None, "duration_ms"),
    ("play", (), {"file": "a.wav", "to_tag": 1}, TypeError, None, "to_tag"),
    ("play", (), {"to_tag": 1}, TypeError, None, "to_tag"),
    ("play_file", (None,), {}, TypeError, None, "file"),
    ("play_file", (), {}, TypeError, None, None),
    ("stop", (1,), {}, TypeError, None, None),
    ("dtmf", (), {}, TypeError, None, None),
    ("dtmf", (5,), {}, TypeError, None, "digits"),
    ("dtmf", ("1",), {"volume_dbm0": 2**63}, OverflowError, None, "volume_dbm0"),
    ("dtmf", ("1",), {"volume_dbm0": -(2**63) - 1}, OverflowError, None, "volume_dbm0"),
    ("dtmf", ("1",), {"volume_dbm0": -1.0}, TypeError, None, "volume_dbm0"),
    ("dtmf", ("1",), {"duration_ms": -1}, OverflowError, None, "duration_ms"),
    ("dtmf", ("1",), {"pause_ms": 2**64}, OverflowError, None, "pause_ms"),
    ("stream_start", (None,), {}, TypeError, None, "ws_uri"),
    ("stream_start", ("wss://tee",), {"channels": 256}, OverflowError, None, "channels"),
    ("stream_start", ("wss://tee",), {"channels": -1}, OverflowError, None, "channels"),
    ("stream_start", ("wss://tee",), {"channels": "2"}, TypeError, None, "channels"),
    ("stream_start", ("wss://tee", 1), {}, TypeError, None, "direction"),
    (
        "record_start",
        ("in",),
        {},
        ValueError,
        'record direction must be "ingress", "egress" or "both", not "in"',
        None,
    ),
    (
        "record_start",
        ("sideways", "quad"),
        {},
        ValueError,
        'record direction must be "ingress", "egress" or "both", not "sideways"',
        None,
    ),
    (
        "record_start",
        (" both",),
        {},
        ValueError,
        'record direction must be "ingress", "egress" or "both", not " both"',
        None,
    ),
    ("record_start", ("",), {}, ValueError, 'record direction must be "ingress", "egress" or "both", not ""', None),
    ("record_start", (), {"channels": "2"}, ValueError, 'record channels must be "mono" or "stereo", not "2"', None),
    ("record_start", (), {"channels": "mono "}, ValueError, 'record channels must be "mono" or "stereo", not "mono "', None),
    ("record_start", ("sideways",), {"max_duration_ms": -1}, OverflowError, None, "max_duration_ms"),
    ("record_start", ("both", 2), {}, TypeError, None, "channels"),
    ("record_start", (), {"silence_ms": 2**64}, OverflowError, None, "silence_ms"),
    ("record_start", (), {"path": 1}, TypeError, None, "path"),
    ("record_stop", (5,), {}, TypeError, None, "recording_id"),
    ("record_stop", ("r-1", "r-2"), {}, TypeError, None, None),
]


@pytest.mark.parametrize(
    "method, args, kwargs, error, message, note",
    REFUSALS,
    ids=[f"{row[0]}-{i}" for i, row in enumerate(REFUSALS)],
)
async def test_argument_errors_are_raised_by_the_call_and_send_nothing(
    open_line, method, args, kwargs, error, message, note
):
    line = await open_line()
    with pytest.raises(error) as raised:
        getattr(line.call, method)(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    notes = getattr(raised.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])
    await line.sent_nothing_more(0)


async def test_a_lone_surrogate_is_refused_as_unencodable(open_line):
    line = await open_line()
    with pytest.raises(UnicodeEncodeError) as raised:
        line.call.hangup("\ud800")
    assert raised.value.__notes__ == ["while processing 'reason'"]


ANYTHING = {"state": "accepted"}
RECORDING_NONE = {"channel": "ch-1", "recording_id": None}
DIAL_NONE = {"channel": "ch-1", "strategy": None, "targets": None, "timeout": None}

# (method, positional, keyword, verb, the reply's result, what the awaitable resolves to); a
# dict it resolves to lists its keys in the order written here.
RESOLVES = [
    # Verbs that resolve to None, whatever the reply carries.
    *[
        (method, args, {}, verb, ANYTHING, None)
        for method, args, verb in [
            ("answer", (), "answer"),
            ("reject", (486,), "reject"),
            ("refer", ("sip:x",), "refer"),
            ("set_header", ("X-A", "1"), "set_header"),
            ("set_var", ("k", "v"), "set_var"),
            ("play_file", ("a.wav",), "play"),
            ("dtmf", ("1",), "dtmf"),
            ("record_stop", (), "record_stop"),
        ]
    ],
    # Leg verbs resolve to the reply's result.
    *[
        (method, args, {}, method, result, None if result is ABSENT else result)
        for method, args in [("bridge", ("ch-2",)), ("unbridge", ()), ("replace_peer", ("sip:carol",))]
        for result in [ABSENT, None, {"state": "bridging", "with": "ch-2"}, [1, "x"]]
    ],
    # Reading a header or a variable gives the reply's text value, else None.
    *[
        (method, ("X",), {}, method, result, expected)
        for method in ["get_header", "get_var"]
        for result, expected in [
            ({"value": "tenant-7"}, "tenant-7"),
            ({"value": ""}, ""),
            (ABSENT, None),
            (None, None),
            ("tenant-7", None),
            ({}, None),
            ({"value": 5}, None),
            ({"value": None}, None),
        ]
    ],
    # command resolves to the reply's result, its objects with their keys sorted.
    ("command", ("custom",), {}, "custom", ABSENT, None),
    ("command", ("custom",), {}, "custom", {"zeta": 1, "alpha": [True, None]}, {"alpha": [True, None], "zeta": 1}),
    ("command", ("custom",), {}, "custom", [1, "two"], [1, "two"]),
    ("command", ("custom",), {}, "custom", "text", "text"),
    # record_start resolves to its channel and recording id, the call's channel by default.
    ("record_start", (), {}, "record_start", ABSENT, RECORDING_NONE),
    ("record_start", (), {}, "record_start", None, RECORDING_NONE),
    ("record_start", (), {}, "record_start", [1], RECORDING_NONE),
    (
        "record_start",
        (),
        {},
        "record_start",
        {"channel": "ch-9", "recording_id": "rec-1", "path": "/x.wav"},
        {"channel": "ch-9", "recording_id": "rec-1"},
    ),
    ("record_start", (), {}, "record_start", {"channel": 5, "recording_id": 7}, RECORDING_NONE),
    ("record_start", (), {}, "record_start", {"recording_id": ""}, {"channel": "ch-1", "recording_id": ""}),
    # route resolves to the reply's result.
    ("route", (["sip:a"],), {}, "route", ABSENT, None),
    (
        "route",
        (["sip:a"],),
        {},
        "route",
        {"channel": "ch-1", "state": "routing", "targets": 2},
        {"channel": "ch-1", "state": "routing", "targets": 2},
    ),
    # dial resolves to its four members, each None unless the reply gives it in its kind.
    ("dial", ([{"uri": "sip:a"}],), {}, "dial", ABSENT, DIAL_NONE),
    ("dial", ([{"uri": "sip:a"}],), {}, "dial", [3], DIAL_NONE),
    (
        "dial",
        ([{"uri": "sip:a"}],),
        {},
        "dial",
        {"channel": "ch-9", "strategy": "parallel", "targets": 3, "timeout": 30, "state": "dialing"},
        {"channel": "ch-9", "strategy": "parallel", "targets": 3, "timeout": 30},
    ),
    (
        "dial",
        ([{"uri": "sip:a"}],),
        {},
        "dial",
        {"channel": None, "strategy": 1, "targets": -1, "timeout": 4294967296},
        DIAL_NONE,
    ),
    (
        "dial",
        ([{"uri": "sip:a"}],),
        {},
        "dial",
        {"targets": 0, "timeout": 4294967295},
        {"channel": "ch-1", "strategy": None, "targets": 0, "timeout": 4294967295},
    ),
    ("dial", ([{"uri": "sip:a"}],), {}, "dial", {"targets": "3", "timeout": -5}, DIAL_NONE),
]


@pytest.mark.parametrize(
    "method, args, kwargs, verb, result, expected",
    RESOLVES,
    ids=[f"{row[0]}-{i}" for i, row in enumerate(RESOLVES)],
)
async def test_what_each_verb_resolves_to(open_line, method, args, kwargs, verb, result, expected):
    line = await open_line()
    line.dialer.on(verb, ok(result))
    resolved = await getattr(line.call, method)(*args, **kwargs)
    assert resolved == expected
    if isinstance(expected, dict):
        assert list(resolved) == list(expected)
    assert line.last_command()["verb"] == verb


async def test_a_closed_connection_fails_without_a_code(open_line):
    line = await open_line()
    await line.dialer.close()
    with pytest.raises(ControlError) as raised:
        await asyncio.wait_for(line.call.answer(), WAIT_SECONDS)
    assert raised.value.code is None
    assert str(raised.value) == "control connection is closed"


async def test_a_verb_never_awaited_is_still_sent(open_line):
    line = await open_line()
    line.call.ring("early")
    command = await line.dialer.wait_for("ring")
    assert command["args"] == {"reason": "early"}


async def test_verbs_started_together_are_each_answered(open_line):
    line = await open_line()
    line.dialer.on("get_var", lambda command: ok({"value": command["args"]["key"]}))
    keys = [f"k{i}" for i in range(50)]
    assert await asyncio.gather(*(line.call.get_var(key) for key in keys)) == keys
