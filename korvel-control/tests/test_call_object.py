"""The Call class itself: how it is made, what it exposes, and how it shows itself."""

import asyncio
import gc
import json
import threading
import types
import weakref

import pytest

import korvel_control
from call_fixtures import WAIT_SECONDS, open_line  # noqa: F401
from korvel_control import Call
from peer import NO_REPLY

PROPERTIES = ["channel_id", "call_id", "sip_call_id", "app", "is_reattached", "payload"]

# Methods whose whole doc is their signature, and those whose doc is one given line.
SIGNATURE_ONLY = [
    "answer", "answer_with", "progress", "reject", "hangup", "refer",
    "set_header", "get_header", "set_var", "get_var",
]
ONE_LINE_DOCS = {
    "transfer": "Blind-transfer alias for `refer`.",
    "remove_header": "Remove a header from the stored A-leg INVITE.",
    "command": "Send an arbitrary SIP verb + args, returning the reply `result` object.",
    "play_file": "Convenience for `play(file=...)` with default options.",
    "stop": "Stop the announcement currently playing on the A-leg media.",
    "hold": "Hold the A-leg media via silence.",
    "unhold": "Resume the A-leg media after a `hold`.",
    "stream_stop": "Detach the WebSocket audio tee (idempotent on korvel-rtp).",
    "next_event": "Await the next event for this call \u2014 a dict `{kind, payload}` or `None`.",
}


def test_call_cannot_be_made_or_extended_from_python():
    with pytest.raises(TypeError):
        Call()
    with pytest.raises(TypeError):
        type("MyCall", (Call,), {})


def test_properties_are_the_six_in_order_without_docs():
    properties = [name for name, value in vars(Call).items() if isinstance(value, types.GetSetDescriptorType)]
    assert properties == PROPERTIES
    assert all(getattr(Call, name).__doc__ is None for name in PROPERTIES)


def test_docs():
    for name in SIGNATURE_ONLY:
        assert getattr(Call, name).__doc__ is None, name
    for name, doc in ONE_LINE_DOCS.items():
        assert getattr(Call, name).__doc__ == doc, name
    assert Call.ring.__doc__.startswith("Send ``180 Ringing``: alerting only, no early media.")
    assert "answer_anchored(profile=\"voice_ai\")" in Call.answer_anchored.__doc__


@pytest.mark.parametrize(
    "members, expected",
    [
        (
            {"call_id": "call-1", "sip_call_id": "abc@host", "app": "demo", "payload": {"b": [1], "a": None}},
            {"call_id": "call-1", "sip_call_id": "abc@host", "app": "demo", "payload": {"a": None, "b": [1]}},
        ),
        ({}, {"call_id": None, "sip_call_id": None, "app": None, "payload": None}),
        ({"call_id": "", "sip_call_id": "", "app": ""}, {"call_id": "", "sip_call_id": "", "app": "", "payload": None}),
    ],
)
async def test_properties_of_a_fresh_call(open_line, members, expected):
    call = (await open_line("ch-7", **members)).call
    assert call.channel_id == "ch-7"
    assert call.is_reattached is False
    assert {name: getattr(call, name) for name in expected} == expected
    if isinstance(expected["payload"], dict):
        assert list(call.payload) == sorted(expected["payload"])


async def test_payload_is_built_afresh_on_every_read(open_line):
    call = (await open_line(payload={"vars": {"x": "1"}})).call
    first = call.payload
    assert first is not call.payload and first == call.payload
    first["vars"]["x"] = "changed"
    assert call.payload == {"vars": {"x": "1"}}


async def test_the_object_is_closed(open_line):
    call = (await open_line()).call
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(call, name, "x")
    with pytest.raises(AttributeError):
        call.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(call)


async def test_calls_compare_and_hash_by_identity_even_for_one_channel(open_line):
    first = (await open_line("ch-1")).call
    second = (await open_line("ch-1")).call
    assert (first.channel_id, first.call_id) == (second.channel_id, second.call_id)
    assert first != second and not first == second
    assert (hash(first), hash(second)) == (object.__hash__(first), object.__hash__(second))
    assert len({first, second}) == 2
    assert {first: "first"}.get(second) is None


@pytest.mark.parametrize(
    "channel, sip_call_id, shown",
    [
        ("ch-1", "abc@host", 'Call(channel_id="ch-1", sip_call_id=Some("abc@host"), reattached=false)'),
        ("ch-1", None, 'Call(channel_id="ch-1", sip_call_id=None, reattached=false)'),
        ('a"b\\c', "", 'Call(channel_id="a\\"b\\\\c", sip_call_id=Some(""), reattached=false)'),
        ("t\tn\nr\rz\0", "x", 'Call(channel_id="t\\tn\\nr\\rz\\0", sip_call_id=Some("x"), reattached=false)'),
        ("e\u0301\x07\x7f", "caf\u00e9'", 'Call(channel_id="e\\u{301}\\u{7}\\u{7f}", sip_call_id=Some("caf\u00e9\'"), reattached=false)'),
    ],
)
async def test_repr(open_line, channel, sip_call_id, shown):
    members = {} if sip_call_id is None else {"sip_call_id": sip_call_id}
    call = (await open_line(channel, **members)).call
    assert repr(call) == shown


async def test_methods_outside_a_running_loop_check_arguments_first(open_line):
    call = (await open_line()).call
    raised = []

    def from_a_thread():
        for start in (lambda: call.answer(), lambda: call.reject("busy")):
            try:
                start()
            except Exception as error:  # noqa: BLE001
                raised.append(type(error))

    thread = threading.Thread(target=from_a_thread)
    thread.start()
    await asyncio.to_thread(thread.join)
    assert raised == [RuntimeError, TypeError]


def calls_of(channel):
    gc.collect()
    return [each for each in gc.get_objects() if type(each) is Call and each.channel_id == channel]


async def test_a_call_keeps_working_after_its_object_is_gone(open_line):
    # Call takes no weak reference: the collector's own list shows whether it is gone. The
    # channel is this test's alone, so other tests' calls do not count.
    line = await open_line("ch-object-gone")
    line.dialer.script("hangup", NO_REPLY)
    pending = line.call.hangup("bye")
    hangup = await line.dialer.wait_for("hangup")
    assert calls_of("ch-object-gone") == [line.call]
    del line.call
    # What a runtime thread lets go of is released by the next thread that enters the module.
    async with asyncio.timeout(WAIT_SECONDS):
        while calls_of("ch-object-gone"):
            korvel_control.is_transfer_final("")
            await asyncio.sleep(0.01)
    await line.dialer.connection.send(json.dumps({"id": hangup["id"], "type": "reply", "status": "ok"}))
    assert await pending is None
    assert hangup["args"] == {"reason": "bye"}


async def test_the_handler_is_given_instances_of_the_exported_class(open_line):
    call = (await open_line()).call
    assert type(call) is korvel_control.Call
