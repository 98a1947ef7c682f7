"""What each class, method and function says of itself (its text signature, module, name,
bases and doc), and that every signature, as inspect reads it from the docstring, is the
one its arguments are bound by: the same names, kinds, defaults and counts."""

import inspect
import types

import pytest

import korvel_control
from call_fixtures import open_line  # noqa: F401  (a fixture)
from korvel_control import Call, ControlClient, ControlError, ControlServer

Kind = inspect.Parameter

# (owner, member or None for the owner itself, text signature); each class's methods in the
# order the class lists them.
TEXT_SIGNATURES = [
    (korvel_control, "is_transfer_final", "(kind)"),
    (korvel_control, "transfer_outcome", "(event)"),
    (korvel_control, "_mark_interpreter_going_away", "()"),
    (ControlClient, None, "(app, token, url=None, protocol=1, reply_timeout_ms=10000, reconnect_backoff_ms=1000)"),
    (ControlClient, "on_call", "($self, handler)"),
    (ControlClient, "connect", "($self)"),
    (ControlClient, "describe", "($self)"),
    (ControlClient, "command", "($self, verb, module=None, target=None, args=None)"),
    (
        ControlClient,
        "originate",
        "($self, channel, to, *, media=False, profile=None, ws_uri=None, sdp=None, body=None, "
        "content_type=None, from_uri=None, from_display=None, to_display=None, next_hop=None, "
        "p_asserted_identity=None, privacy=None, headers=None, timeout=None, on_lost=None, "
        "vars=None, session_timer=None)",
    ),
    (ControlClient, "run", "($self)"),
    (ControlClient, "shutdown", "($self)"),
    (ControlClient, "close", "($self)"),
    (ControlClient, "__aenter__", "($self)"),
    (ControlClient, "__aexit__", "($self, *_args)"),
    (ControlServer, None, "(app, token, bind=None, reply_timeout_ms=10000)"),
    (ControlServer, "on_call", "($self, handler)"),
    (ControlServer, "bind", "($self)"),
    (ControlServer, "serve", "($self)"),
    (ControlServer, "run", "($self)"),
    (ControlServer, "close", "($self)"),
    (ControlServer, "__aenter__", "($self)"),
    (ControlServer, "__aexit__", "($self, *_args)"),
    (Call, None, None),
    (Call, "answer", "($self)"),
    (Call, "answer_with", "($self, code, reason=None, body=None, content_type=None)"),
    (Call, "answer_anchored", "($self, profile=None, ws_uri=None)"),
    (Call, "ring", "($self, reason=None)"),
    (Call, "progress", "($self)"),
    (Call, "reject", "($self, code, reason=None)"),
    (Call, "hangup", "($self, reason=None)"),
    (Call, "refer", "($self, to)"),
    (Call, "transfer", "($self, to)"),
    (Call, "accept_refer", "($self, target=None, next_hop=None, mode=None, profile=None)"),
    (Call, "reject_refer", "($self, code, reason=None)"),
    (Call, "bridge", "($self, with_channel, on_peer_hangup=None)"),
    (Call, "unbridge", "($self, reason=None)"),
    (Call, "replace_peer", "($self, target, next_hop=None, replace_a_leg=None, profile=None, timeout=None)"),
    (Call, "route", "($self, targets, strategy=..., headers=None)"),
    (Call, "set_header", "($self, name, value)"),
    (Call, "get_header", "($self, name)"),
    (Call, "remove_header", "($self, name)"),
    (Call, "set_var", "($self, key, value)"),
    (Call, "get_var", "($self, key)"),
    (
        Call,
        "play",
        "($self, file=None, db_id=None, blob=None, repeat=None, start_ms=None, duration_ms=None, to_tag=None)",
    ),
    (Call, "play_file", "($self, file)"),
    (Call, "stop", "($self)"),
    (Call, "dtmf", "($self, digits, duration_ms=None, volume_dbm0=None, pause_ms=None, to_tag=None)"),
    (Call, "hold", "($self)"),
    (Call, "unhold", "($self)"),
    (Call, "stream_start", "($self, ws_uri, direction=None, channels=None)"),
    (Call, "stream_stop", "($self)"),
    (Call, "command", "($self, verb, args=None)"),
    (Call, "next_event", "($self)"),
    (
        Call,
        "dial",
        "($self, targets, strategy=None, timeout=None, headers=None, profile=None, from_uri=None, "
        "from_display=None, p_asserted_identity=None, privacy=None)",
    ),
    (Call, "record_start", "($self, direction=None, channels=None, max_duration_ms=None, silence_ms=None, path=None)"),
    (Call, "record_stop", "($self, recording_id=None)"),
]


@pytest.mark.parametrize(
    "owner, name, signature",
    TEXT_SIGNATURES,
    ids=[f"{getattr(owner, '__name__', owner)}.{name or ''}" for owner, name, _ in TEXT_SIGNATURES],
)
def test_every_member_carries_its_text_signature(owner, name, signature):
    member = owner if name is None else getattr(owner, name)
    assert member.__text_signature__ == signature


@pytest.mark.parametrize("cls", [ControlClient, ControlServer, Call])
def test_each_class_lists_its_methods_in_order(cls):
    methods = [name for name, value in vars(cls).items() if isinstance(value, types.MethodDescriptorType)]
    assert methods == [name for owner, name, _ in TEXT_SIGNATURES if owner is cls and name is not None]


class StartsWith:
    """A doc that begins with the text given."""

    def __init__(self, prefix):
        self.prefix = prefix

    def __eq__(self, doc):
        return isinstance(doc, str) and doc.startswith(self.prefix)

    def __repr__(self):
        return f"StartsWith({self.prefix!r})"


# (the object, its qualified name, its bases or None for a function, its doc)
IDENTITIES = [
    (ControlClient, "ControlClient", (object,), StartsWith("The control client: construct it")),
    (ControlServer, "ControlServer", (object,), StartsWith("The per-call-connect control server")),
    (Call, "Call", (object,), "A handed-over SIP call. Async methods return awaitables."),
    (
        ControlError,
        "ControlError",
        (Exception,),
        "Raised when a control command is rejected (carrying a stable `.code`) or the connection fails.",
    ),
    (korvel_control.is_transfer_final, "is_transfer_final", None, StartsWith("True when `kind` is ")),
    (korvel_control.transfer_outcome, "transfer_outcome", None, StartsWith("The payload of a TransferProgress")),
    (
        korvel_control._mark_interpreter_going_away,
        "_mark_interpreter_going_away",
        None,
        StartsWith("The atexit hook that stops the module's runtime tasks"),
    ),
]


@pytest.mark.parametrize("thing, name, bases, doc", IDENTITIES, ids=[row[1] for row in IDENTITIES])
def test_each_class_and_function_names_itself(thing, name, bases, doc):
    assert (thing.__module__, thing.__name__, thing.__qualname__) == ("korvel_control", name, name)
    assert getattr(thing, "__bases__", None) == bases
    assert thing.__doc__ == doc
    assert getattr(korvel_control, name) is thing


def test_inspect_reads_the_text_signatures():
    assert str(inspect.signature(ControlClient)).startswith("(app, token, url=None")
    assert str(inspect.signature(korvel_control.is_transfer_final)) == "(kind)"


def outcome(function, *args, **kwargs):
    """What a call returned, or what it raised reduced to what two calls compare by."""
    try:
        return ("returned", function(*args, **kwargs))
    except Exception as error:  # noqa: BLE001
        return ("raised", type(error), str(error), getattr(error, "__notes__", []))


def refusal(function, *args, **kwargs):
    with pytest.raises(TypeError) as raised:
        function(*args, **kwargs)
    return str(raised.value)


def is_binding_error(result):
    return result[0] == "raised" and result[1] is TypeError and not result[3]


def members(cls):
    """The names of the class's own methods."""
    return sorted(
        name
        for name, member in vars(cls).items()
        if type(member).__name__ == "method_descriptor"
    )


def check_agreement(function, label):
    signature = inspect.signature(function)
    parameters = list(signature.parameters.values())
    if not parameters:
        # A method declared with no parameter is a no-argument method to the interpreter.
        assert "takes no arguments" in refusal(function, object()), label
        return

    positional = [p for p in parameters if p.kind is Kind.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p in parameters if p.kind is Kind.KEYWORD_ONLY]
    collects = any(p.kind is Kind.VAR_POSITIONAL for p in parameters)
    assert {p.kind for p in parameters} <= {
        Kind.POSITIONAL_OR_KEYWORD,
        Kind.KEYWORD_ONLY,
        Kind.VAR_POSITIONAL,
    }, label
    required = [p for p in positional if p.default is Kind.empty]
    required_keywords = {p.name: object() for p in keyword_only if p.default is Kind.empty}
    leading = [object() for _ in required]

    message = refusal(function, *leading, **required_keywords, not_a_parameter=1)
    assert message.endswith("got an unexpected keyword argument 'not_a_parameter'"), label
    if collects:
        return

    surplus = refusal(function, *[object() for _ in range(len(positional) + 1)])
    takes = (
        str(len(positional))
        if len(required) == len(positional)
        else f"from {len(required)} to {len(positional)}"
    )
    assert f"takes {takes} positional argument" in surplus, (label, surplus)
    assert f"but {len(positional) + 1} were given" in surplus, (label, surplus)

    if required:
        missing = refusal(function, **required_keywords)
        assert f"missing {len(required)} required positional" in missing, (label, missing)
        for parameter in required:
            assert f"'{parameter.name}'" in missing, (label, missing)
    if positional:
        first = positional[0].name
        twice = refusal(function, object(), **{first: object()}, **required_keywords)
        assert twice.endswith(f"got multiple values for argument '{first}'"), label

    # Every parameter given, by position where it may be and then by name: the binder
    # takes both, and the values meet the same conversion (objects of no parameter's kind
    # are refused by the first parameter that checks its kind, before anything is sent).
    values = {p.name: object() for p in parameters}
    by_position = outcome(
        function,
        *[values[p.name] for p in positional],
        **{p.name: values[p.name] for p in keyword_only},
    )
    by_keyword = outcome(function, **values)
    assert not is_binding_error(by_position), (label, by_position)
    assert by_position == by_keyword, label
    if by_position[0] == "raised":
        names = [p.name for p in parameters]
        noted = [note.removeprefix("while processing ").strip("'") for note in by_position[3]]
        assert noted and set(noted) <= set(names), (label, by_position)


def test_module_functions_bind_as_their_signatures_say():
    for function in (
        korvel_control.is_transfer_final,
        korvel_control.transfer_outcome,
        korvel_control._mark_interpreter_going_away,
    ):
        check_agreement(function, function.__name__)


@pytest.mark.parametrize(
    "make",
    [
        lambda: korvel_control.ControlClient("demo", "secret", url="ws://127.0.0.1:9/control/ws"),
        lambda: korvel_control.ControlServer("demo", "secret", bind="127.0.0.1:0"),
    ],
    ids=["ControlClient", "ControlServer"],
)
def test_entry_classes_bind_as_their_signatures_say(make):
    instance = make()
    try:
        cls = type(instance)
        check_agreement(cls, cls.__name__)
        names = members(cls)
        assert "on_call" in names and "__aexit__" in names
        for name in names:
            check_agreement(getattr(instance, name), f"{cls.__name__}.{name}")
    finally:
        instance.close()


def test_signature_defaults_are_the_ones_the_constructor_applies():
    parameters = inspect.signature(korvel_control.ControlClient).parameters
    assert {name: p.default for name, p in parameters.items()} == {
        "app": Kind.empty,
        "token": Kind.empty,
        "url": None,
        "protocol": 1,
        "reply_timeout_ms": 10000,
        "reconnect_backoff_ms": 1000,
    }
    # A default is not None: giving None where the signature shows a number is refused,
    # leaving it out is not.
    with pytest.raises(TypeError):
        korvel_control.ControlClient("demo", "secret", protocol=None)
    korvel_control.ControlClient("demo", "secret").close()


async def test_call_methods_bind_as_their_signatures_say(open_line):  # noqa: F811
    line = await open_line()
    before = len(line.commands())
    names = members(type(line.call))
    assert "answer_with" in names and "originate" not in names
    for name in names:
        check_agreement(getattr(line.call, name), f"Call.{name}")
    # Nothing the checks called got as far as the wire.
    await line.sent_nothing_more(before)
