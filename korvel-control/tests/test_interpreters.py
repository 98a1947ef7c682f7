"""The module belongs to the main interpreter: a subinterpreter cannot import it, and trying
leaves the main interpreter's module as it was."""

import _interpreters

import pytest

import korvel_control


@pytest.mark.parametrize("config", ["legacy", "isolated"])
async def test_a_subinterpreter_cannot_import_the_module(config, peer, client):
    interpreter = _interpreters.create(config)
    try:
        failure = _interpreters.exec(interpreter, "import korvel_control")
    finally:
        _interpreters.destroy(interpreter)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == "module korvel_control does not support loading in subinterpreters"
    assert isinstance(client, korvel_control.ControlClient)
    assert await client.command("still-works") is None
    assert [frame["verb"] for frame in peer.frames] == ["hello", "still-works"]
