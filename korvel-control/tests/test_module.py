"""The module object: its names, its exception, its transfer helpers and its exit hook."""

import os
import subprocess
import sys
import textwrap
from collections import UserDict

import pytest

import korvel_control
from korvel_control import ControlError, is_transfer_final, transfer_outcome
from peer import TIMEOUT_FACTOR

PUBLIC_NAMES = [
    "ControlClient",
    "ControlServer",
    "Call",
    "ControlError",
    "is_transfer_final",
    "transfer_outcome",
]


def run_python(code):
    """Runs `code` in a fresh interpreter; the module's own state lasts for a process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=30 * TIMEOUT_FACTOR,
        env=os.environ,
    )


def test_all_lists_the_six_public_names_in_order():
    assert korvel_control.__all__ == PUBLIC_NAMES


def test_every_name_in_all_is_a_module_attribute_and_the_hook_is_not_listed():
    namespace = {}
    exec("from korvel_control import *", namespace)
    assert set(korvel_control.__all__) <= set(namespace)
    assert korvel_control.__all__[-3:] == PUBLIC_NAMES[-3:]
    assert callable(korvel_control._mark_interpreter_going_away)
    assert "_mark_interpreter_going_away" not in korvel_control.__all__


def test_module_doc_is_the_empty_string():
    assert korvel_control.__doc__ == ""


def test_control_error_has_no_code_of_its_own():
    assert "code" not in vars(ControlError)
    assert not hasattr(ControlError, "code")


def test_control_error_takes_its_message_as_its_only_argument():
    error = ControlError("control connection is closed")
    assert str(error) == "control connection is closed"
    assert error.args == ("control connection is closed",)
    assert not hasattr(error, "code")


@pytest.mark.parametrize(
    "kind, final",
    [
        ("TransferCompleted", True),
        ("TransferFailed", True),
        ("transferfailed", False),
        ("TransferProgress", False),
        ("TransferRequested", False),
        ("TransferFailed ", False),
        ("", False),
    ],
)
def test_is_transfer_final(kind, final):
    assert is_transfer_final(kind) is final
    assert is_transfer_final(kind=kind) is final


def test_is_transfer_final_accepts_str_subclasses():
    class Kind(str):
        pass

    assert is_transfer_final(Kind("TransferCompleted")) is True


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, "'None' is not an instance of 'str'"),
        (5, TypeError, "'int' object is not an instance of 'str'"),
        (b"TransferFailed", TypeError, "'bytes' object is not an instance of 'str'"),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_is_transfer_final_refuses_non_text_with_a_note(value, error, message):
    with pytest.raises(error) as raised:
        is_transfer_final(value)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'kind'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: is_transfer_final(), "is_transfer_final() missing 1 required positional argument: 'kind'"),
        (
            lambda: is_transfer_final("TransferFailed", "x"),
            "is_transfer_final() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: is_transfer_final(kinds="TransferFailed"),
            "is_transfer_final() got an unexpected keyword argument 'kinds'",
        ),
        (
            lambda: is_transfer_final("TransferFailed", kind="TransferFailed"),
            "is_transfer_final() got multiple values for argument 'kind'",
        ),
        (lambda: transfer_outcome(), "transfer_outcome() missing 1 required positional argument: 'event'"),
        (
            lambda: transfer_outcome({}, {}, {}),
            "transfer_outcome() takes 1 positional arguments but 3 were given",
        ),
    ],
)
def test_binding_errors_use_cpython_wording_without_a_note(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert not hasattr(raised.value, "__notes__")


@pytest.mark.parametrize("kind", ["TransferProgress", "TransferCompleted", "TransferFailed"])
def test_transfer_outcome_returns_the_payload_object_itself(kind):
    payload = {"stage": "final", "refer_to": "sip:b@example.com", "status": 200}
    assert transfer_outcome({"kind": kind, "payload": payload}) is payload
    assert transfer_outcome(UserDict(kind=kind, payload=payload)) is payload
    assert transfer_outcome({"kind": kind}) is None


class RaisingMapping:
    def __getitem__(self, key):
        if key == "payload":
            raise RuntimeError("payload cannot be read")
        return "TransferCompleted"


@pytest.mark.parametrize(
    "event",
    [
        {"kind": "TransferRequested", "payload": {"refer_to": "sip:c@example.com"}},
        {"kind": "transfercompleted", "payload": {}},
        {"kind": 5, "payload": {}},
        {"payload": {}},
        5,
        None,
        ["TransferCompleted"],
        RaisingMapping(),
    ],
)
def test_transfer_outcome_gives_none_without_raising(event):
    assert transfer_outcome(event) is None
    assert transfer_outcome(event=event) is None


def test_import_registers_the_exit_hook_once_per_execution_and_keeps_the_exception():
    result = run_python(
        """
        # logging registers its own hook when first imported; the module imports it.
        import atexit, logging, sys
        before = atexit._ncallbacks()
        import korvel_control
        first = korvel_control.ControlError
        assert atexit._ncallbacks() == before + 1, atexit._ncallbacks()
        del sys.modules["korvel_control"]
        import korvel_control as again
        assert again is not korvel_control
        assert again.ControlError is first
        assert atexit._ncallbacks() == before + 2, atexit._ncallbacks()
        """
    )
    assert result.returncode == 0, result.stderr


def test_marking_the_interpreter_by_hand_returns_none_and_the_process_exits_cleanly():
    result = run_python(
        """
        import korvel_control
        assert korvel_control._mark_interpreter_going_away() is None
        assert korvel_control._mark_interpreter_going_away() is None
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert result.stderr == ""
