"""Call.route and Call.dial: how targets and options are read and which error wins (what
they resolve to is with every verb's, in test_call_verbs.py)."""

from collections import OrderedDict

import pytest

from call_fixtures import frame, open_line, without_id  # noqa: F401


class Text(str):
    pass


# (positional, keyword, args on the wire)
ROUTES = [
    ((["sip:a@carrier"],), {}, {"targets": ["sip:a@carrier"], "strategy": "sequential"}),
    ((("sip:a", Text("sip:b")),), {}, {"targets": ["sip:a", "sip:b"], "strategy": "sequential"}),
    (([],), {}, {"targets": [], "strategy": "sequential"}),
    (
        ([{"uri": "sip:a", "headers": {}, "reroute_after_progress": False, "carrier": "cheap"}],),
        {},
        {"targets": ["sip:a"], "strategy": "sequential"},
    ),
    (
        ([{"uri": "sip:a", "next_hop": None, "headers": None, "timeout": None, "reroute_after_progress": None}],),
        {},
        {"targets": ["sip:a"], "strategy": "sequential"},
    ),
    (
        ([{"uri": "sip:a", "reroute_after_progress": True}],),
        {},
        {"targets": [{"uri": "sip:a", "reroute_after_progress": True}], "strategy": "sequential"},
    ),
    (
        ([OrderedDict(uri="sip:a", next_hop="sip:edge", headers={"X-A": "1"}, timeout=0)],),
        {},
        {
            "targets": [{"uri": "sip:a", "next_hop": "sip:edge", "headers": {"X-A": "1"}, "timeout": 0}],
            "strategy": "sequential",
        },
    ),
    (
        (["sip:a"], "parallel"),
        {"headers": {"X-B": "2", "X-A": "1"}},
        {"targets": ["sip:a"], "strategy": "parallel", "headers": {"X-A": "1", "X-B": "2"}},
    ),
    ((["sip:a"],), {"strategy": "Sequential", "headers": {}}, {"targets": ["sip:a"], "strategy": "Sequential"}),
    ((["sip:a"],), {"headers": None}, {"targets": ["sip:a"], "strategy": "sequential"}),
    (
        ([{"uri": "sip:a", "timeout": 4294967295}],),
        {},
        {"targets": [{"uri": "sip:a", "timeout": 4294967295}], "strategy": "sequential"},
    ),
]


@pytest.mark.parametrize("args, kwargs, wire_args", ROUTES)
async def test_route_sends_its_targets(open_line, args, kwargs, wire_args):
    line = await open_line()
    await line.call.route(*args, **kwargs)
    assert [without_id(c) for c in line.commands()] == [frame("route", wire_args)]


ROUTE_TARGET = "each route target must be a URI str or a dict {uri, next_hop, headers, timeout}"
ROUTE_URI = "route target dict requires a string 'uri'"
ROUTE_FLAG = "route target 'reroute_after_progress' must be a bool"
NOT_A_HEADER_DICT = "headers must be a dict of str -> str"

# (positional, keyword, exception, message or None, the parameter the note names)
ROUTE_REFUSALS = [
    (("sip:a",), {}, TypeError, None, "targets"),
    ((5,), {}, TypeError, None, "targets"),
    (({"uri": "sip:a"},), {}, TypeError, None, "targets"),
    (([],), {"strategy": None}, TypeError, None, "strategy"),
    (([], 1), {}, TypeError, None, "strategy"),
    (([5],), {}, ValueError, ROUTE_TARGET, None),
    ((["sip:a", ["sip:b"]],), {}, ValueError, ROUTE_TARGET, None),
    (([{}],), {}, ValueError, ROUTE_URI, None),
    (([{"next_hop": "sip:edge"}, 5],), {}, ValueError, ROUTE_URI, None),
    (([{"uri": None}],), {}, TypeError, "'None' is not an instance of 'str'", None),
    (([{"uri": "sip:a", "next_hop": 5}],), {}, TypeError, "'int' object is not an instance of 'str'", None),
    (([{"uri": "sip:a", "timeout": -1}],), {}, OverflowError, None, None),
    (([{"uri": "sip:a", "timeout": 4294967296}],), {}, OverflowError, None, None),
    (([{"uri": "sip:a", "timeout": "30"}],), {}, TypeError, None, None),
    (([{"uri": "sip:a", "reroute_after_progress": 1}],), {}, TypeError, ROUTE_FLAG, None),
    (([{"uri": "sip:a", "reroute_after_progress": "yes"}],), {}, TypeError, ROUTE_FLAG, None),
    (([{"uri": "sip:a", "headers": []}],), {}, ValueError, NOT_A_HEADER_DICT, None),
    (([{"uri": "sip:a", "headers": {"X-A": 1}}],), {}, TypeError, "'int' object is not an instance of 'str'", None),
    ((["sip:a"],), {"headers": ["X-A"]}, ValueError, NOT_A_HEADER_DICT, None),
    ((["sip:a"],), {"headers": {1: "x"}}, TypeError, "'int' object is not an instance of 'str'", None),
    # A bad target wins over bad call-wide headers.
    (([5],), {"headers": []}, ValueError, ROUTE_TARGET, None),
    # Every conversion comes before the targets are read.
    (([5], 7), {}, TypeError, None, "strategy"),
]


@pytest.mark.parametrize("args, kwargs, error, message, note", ROUTE_REFUSALS)
async def test_route_argument_errors(open_line, args, kwargs, error, message, note):
    line = await open_line()
    with pytest.raises(error) as raised:
        line.call.route(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    await line.sent_nothing_more(0)


# (positional, keyword, args on the wire)
DIALS = [
    (([{"uri": "sip:bob@example.com"}],), {}, {"targets": ["sip:bob@example.com"]}),
    (([{"aor": "sip:alice@example.com"}],), {}, {"targets": [{"aor": "sip:alice@example.com"}]}),
    (([],), {}, {"targets": []}),
    (
        (({"uri": "sip:a", "next_hop": "sip:edge", "extra": 1}, {"aor": "sip:b", "headers": {"X-B": "2"}}),),
        {},
        {"targets": [{"uri": "sip:a", "next_hop": "sip:edge"}, {"aor": "sip:b", "headers": {"X-B": "2"}}]},
    ),
    (
        ([{"uri": "sip:a", "headers": {"X-A": "1"}}],),
        {},
        {"targets": [{"uri": "sip:a", "headers": {"X-A": "1"}}]},
    ),
    (([{"uri": None, "aor": "sip:b", "next_hop": None, "headers": None}],), {}, {"targets": [{"aor": "sip:b"}]}),
    (([{"uri": "sip:a", "headers": {}}],), {"headers": {}, "privacy": None}, {"targets": ["sip:a"]}),
    (([{"uri": "sip:a"}], "PARALLEL"), {}, {"targets": ["sip:a"], "strategy": "parallel"}),
    (([{"uri": "sip:a"}],), {"strategy": "Sequential"}, {"targets": ["sip:a"], "strategy": "sequential"}),
    (
        ([{"uri": "sip:a"}],),
        {
            "timeout": 0,
            "headers": {"X-A": "1"},
            "profile": "rtp_passthrough",
            "from_uri": "sip:me@example.com",
            "from_display": "",
            "p_asserted_identity": "sip:+15550100@example.com",
            "privacy": "restricted",
        },
        {
            "targets": ["sip:a"],
            "timeout": 0,
            "headers": {"X-A": "1"},
            "profile": "rtp_passthrough",
            "from": "sip:me@example.com",
            "from_display": "",
            "p_asserted_identity": "sip:+15550100@example.com",
            "privacy": "restricted",
        },
    ),
    (([{"aor": "sip:b"}],), {"timeout": 4294967295, "privacy": "allowed"}, {"targets": [{"aor": "sip:b"}], "timeout": 4294967295, "privacy": "allowed"}),
]


@pytest.mark.parametrize("args, kwargs, wire_args", DIALS)
async def test_dial_sends_its_targets_and_options(open_line, args, kwargs, wire_args):
    line = await open_line()
    await line.call.dial(*args, **kwargs)
    assert [without_id(c) for c in line.commands()] == [frame("dial", wire_args)]


DIAL_NOT_A_DICT = (
    'each dial target must be a dict: {"uri": ...} to dial it as written, or {"aor": ...} to fork to '
    "every registered contact over its own flow"
)
DIAL_BOTH = 'a dial target names "uri" or "aor", never both \u2014 korvel reads the aor and ignores the uri beside it'
DIAL_NEITHER = 'a dial target requires a string "uri" or "aor"'
DIAL_AOR_HOP = 'an aor target takes no "next_hop": each of its branches routes over its own contact\'s captured flow'
BAD_STRATEGY = 'dial strategy must be "parallel" or "sequential", not {}'
BAD_PRIVACY = 'dial privacy must be "allowed" or "restricted", not {}'

DIAL_REFUSALS = [
    (("sip:a",), {}, TypeError, None, "targets"),
    ((None,), {}, TypeError, None, "targets"),
    ((["sip:a"],), {}, ValueError, DIAL_NOT_A_DICT, None),
    (([{"uri": "sip:a"}, "sip:b"],), {}, ValueError, DIAL_NOT_A_DICT, None),
    (([{"uri": "sip:a", "aor": "sip:b", "next_hop": "sip:edge"}],), {}, ValueError, DIAL_BOTH, None),
    (([{"uri": "sip:a", "aor": "sip:b"}],), {}, ValueError, DIAL_BOTH, None),
    (([{}],), {}, ValueError, DIAL_NEITHER, None),
    (([{"next_hop": "sip:edge", "headers": {"X": "1"}}],), {}, ValueError, DIAL_NEITHER, None),
    (([{"aor": "sip:b", "next_hop": "sip:edge"}],), {}, ValueError, DIAL_AOR_HOP, None),
    (([{"uri": 5}],), {}, TypeError, "'int' object is not an instance of 'str'", None),
    (([{"aor": "sip:b", "next_hop": 5}],), {}, TypeError, "'int' object is not an instance of 'str'", None),
    (([{"aor": "sip:b", "headers": "X-A: 1"}],), {}, ValueError, NOT_A_HEADER_DICT, None),
    (([], "fanout"), {}, ValueError, BAD_STRATEGY.format('"fanout"'), None),
    (([], " parallel"), {}, ValueError, BAD_STRATEGY.format('" parallel"'), None),
    (([], ""), {}, ValueError, BAD_STRATEGY.format('""'), None),
    (([],), {"privacy": "Restricted"}, ValueError, BAD_PRIVACY.format('"Restricted"'), None),
    (([],), {"headers": ["X-A"]}, ValueError, NOT_A_HEADER_DICT, None),
    (([],), {"timeout": -1}, OverflowError, None, "timeout"),
    (([],), {"timeout": 4294967296}, OverflowError, None, "timeout"),
    (([],), {"timeout": "30"}, TypeError, None, "timeout"),
    (([],), {"from_uri": 5}, TypeError, None, "from_uri"),
    (([],), {"privacy": 1}, TypeError, None, "privacy"),
    # Which error wins: conversions, then strategy, headers, privacy and the targets.
    (([5], "fanout"), {"timeout": -1}, OverflowError, None, "timeout"),
    (([], "fanout"), {"privacy": "secret"}, ValueError, BAD_STRATEGY.format('"fanout"'), None),
    (([5],), {"headers": []}, ValueError, NOT_A_HEADER_DICT, None),
    (([],), {"headers": [], "privacy": "secret"}, ValueError, NOT_A_HEADER_DICT, None),
    (([5],), {"privacy": "secret"}, ValueError, BAD_PRIVACY.format('"secret"'), None),
]


@pytest.mark.parametrize("args, kwargs, error, message, note", DIAL_REFUSALS)
async def test_dial_argument_errors(open_line, args, kwargs, error, message, note):
    line = await open_line()
    with pytest.raises(error) as raised:
        line.call.dial(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    await line.sent_nothing_more(0)
