"""Every method's signature, as inspect reads it from the docstring, is the one its
arguments are bound by: the same names, kinds, defaults and counts."""

import inspect

import pytest

import korvel_control
from call_fixtures import open_line  # noqa: F401  (a fixture)

Kind = inspect.Parameter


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
