"""ControlClient.originate: which argument error wins, the args object sent, and the dict
it resolves to."""

import pytest

from korvel_control import ControlClient, ControlError
from peer import ok

U64_MAX = 2**64 - 1

NO_MEDIA_PLAN = "originate needs a media plan: media=True (korvel anchors the leg), sdp=... or body=..."
TWO_MEDIA_PLANS = (
    "originate takes exactly one media plan: media=True, sdp=... or body=... (content_type goes with body)"
)
ANCHOR_OPTIONS = "originate profile and ws_uri go with media=True, where korvel anchors the leg"
BAD_PRIVACY = 'originate privacy must be "allowed" or "restricted", not "Restricted"'


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({}, ValueError, NO_MEDIA_PLAN, None),
        ({"media": None}, TypeError, None, "while processing 'media'"),
        ({"media": 1}, TypeError, None, "while processing 'media'"),
        ({"profile": "p"}, ValueError, NO_MEDIA_PLAN, None),
        ({"content_type": "application/sdp"}, ValueError, NO_MEDIA_PLAN, None),
        ({"media": True, "content_type": "x"}, ValueError, TWO_MEDIA_PLANS, None),
        ({"sdp": "v=0", "body": "b"}, ValueError, TWO_MEDIA_PLANS, None),
        ({"sdp": "v=0", "profile": "p"}, ValueError, ANCHOR_OPTIONS, None),
        ({"body": "b", "ws_uri": "ws://x"}, ValueError, ANCHOR_OPTIONS, None),
        # The order of the checks decides which error wins.
        ({"privacy": "Restricted", "timeout": -1}, OverflowError, None, "while processing 'timeout'"),
        ({"privacy": "Restricted"}, ValueError, NO_MEDIA_PLAN, None),
        ({"media": True, "privacy": "Restricted", "headers": ["x"]}, ValueError, BAD_PRIVACY, None),
        ({"media": True, "headers": ["x"], "vars": 1}, ValueError, "headers must be a dict of str -> str", None),
        ({"media": True, "vars": [], "session_timer": []}, ValueError, "vars must be a dict of str -> str", None),
        ({"media": True, "vars": {"k": 1}}, TypeError, "'int' object is not an instance of 'str'", None),
        ({"media": True, "session_timer": []}, TypeError,
         'session_timer must be a dict: {"expires", "min_se", "refresher"}', None),
        ({"media": True, "session_timer": {"Expires": 1}}, ValueError,
         'session_timer takes expires, min_se and refresher, not "Expires"', None),
        ({"media": True, "timeout": 2**64}, OverflowError, None, "while processing 'timeout'"),
        ({"media": True, "from_uri": b"sip:x"}, TypeError, None, "while processing 'from_uri'"),
        ({"media": True, "unknown": 1}, TypeError,
         "ControlClient.originate() got an unexpected keyword argument 'unknown'", None),
    ],
)
async def test_argument_errors_are_raised_before_anything_is_sent(peer, client, kwargs, error, message, note):
    with pytest.raises(error) as raised:
        client.originate("ch-1", "sip:bob@example.com", **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == ([note] if note else [])
    # A command sent after the refused one opens the connection and is its first command.
    assert await client.command("marker") is None
    assert len(peer.requests) == 1
    assert [f["verb"] for f in peer.frames] == ["hello", "marker"]


def test_channel_and_to_are_the_only_positional_parameters():
    client = ControlClient("demo", "secret")
    with pytest.raises(TypeError, match=r"^ControlClient\.originate\(\) takes 2 positional arguments but 3 were given$"):
        client.originate("ch-1", "sip:bob@example.com", True)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'to'"):
        client.originate("ch-1", media=True)


@pytest.mark.parametrize(
    "kwargs, args",
    [
        ({"media": True}, {"media": True}),
        ({"media": True, "profile": "", "ws_uri": "ws://tee"}, {"media": True, "profile": "", "ws_uri": "ws://tee"}),
        ({"sdp": "v=0"}, {"sdp": "v=0"}),
        ({"body": "<xml/>"}, {"body": "<xml/>", "content_type": "application/sdp"}),
        ({"body": "b", "content_type": "text/plain"}, {"body": "b", "content_type": "text/plain"}),
        ({"media": True, "headers": {}, "vars": {}, "privacy": None, "timeout": None}, {"media": True}),
        ({"media": True, "session_timer": {}}, {"media": True, "session_timer": {}}),
        ({"media": True, "session_timer": {"refresher": "B2BUA", "expires": 1800, "min_se": 90}},
         {"media": True, "session_timer": {"expires": 1800, "min_se": 90, "refresher": "b2bua"}}),
        ({"media": True, "timeout": U64_MAX}, {"media": True, "timeout": U64_MAX}),
        ({"media": True, "headers": {"X-A": "1", "X-B": "2"}, "vars": {"k": "v"}},
         {"media": True, "headers": {"X-A": "1", "X-B": "2"}, "vars": {"k": "v"}}),
    ],
)
async def test_the_args_object_sent(peer, client, kwargs, args):
    await client.originate("ch-1", "sip:bob@example.com", **kwargs)
    frame = peer.commands("originate")[0]
    assert (frame["module"], frame["target"]) == ("sip", None)
    assert frame["args"] == {"channel": "ch-1", "to": "sip:bob@example.com", **args}


async def test_every_option_reaches_the_args_object(peer, client):
    await client.originate(
        to="sip:bob@example.com",
        channel="ch-1",
        media=True,
        from_uri="sip:alice@example.com",
        from_display="Alice",
        to_display="Bob",
        next_hop="sip:proxy.example.com",
        p_asserted_identity="sip:+15550100@example.com",
        privacy="restricted",
        on_lost="hangup",
        timeout=30,
    )
    args = peer.commands("originate")[0]["args"]
    assert args == {
        "channel": "ch-1",
        "to": "sip:bob@example.com",
        "media": True,
        "from": "sip:alice@example.com",
        "from_display": "Alice",
        "to_display": "Bob",
        "next_hop": "sip:proxy.example.com",
        "p_asserted_identity": "sip:+15550100@example.com",
        "privacy": "restricted",
        "on_lost": "hangup",
        "timeout": 30,
    }


@pytest.mark.parametrize(
    "reply, placed",
    [
        (ok({"channel": "ch-srv", "call_id": "call-1", "sip_call_id": "sip-1", "extra": 1}),
         {"call_id": "call-1", "channel": "ch-srv", "sip_call_id": "sip-1"}),
        (ok({}), {"call_id": None, "channel": "ch-1", "sip_call_id": None}),
        (ok(), {"call_id": None, "channel": "ch-1", "sip_call_id": None}),
        (ok([1, 2]), {"call_id": None, "channel": "ch-1", "sip_call_id": None}),
        (ok({"channel": 5, "call_id": 7, "sip_call_id": None}), {"call_id": None, "channel": "ch-1", "sip_call_id": None}),
    ],
)
async def test_the_result_names_the_new_channel_and_its_ids(peer, client, reply, placed):
    peer.script("originate", reply)
    result = await client.originate("ch-1", "sip:bob@example.com", media=True)
    assert result == placed
    assert list(result) == ["call_id", "channel", "sip_call_id"]


async def test_originate_connects_a_new_client_and_fails_closed_after_shutdown(peer, client):
    await client.originate("ch-1", "sip:bob@example.com", sdp="v=0")
    assert [f["verb"] for f in peer.frames] == ["hello", "originate"]
    client.shutdown()
    with pytest.raises(ControlError) as raised:
        await client.originate("ch-2", "sip:bob@example.com", sdp="v=0")
    assert str(raised.value) == "control connection is closed"
    assert raised.value.code is None
