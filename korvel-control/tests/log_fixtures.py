"""The module's log records as a test sees them: a handler on the "korvel_control" logger
that keeps every record and wakes the test's loop on each.

    async def test_something(logs):
        [record] = await logs.wait_for("control: handshake complete")
"""

import asyncio
import contextlib
import logging
import threading

import pytest

WAIT_SECONDS = 10.0


class Collector(logging.Handler):
    """Keeps every record that reaches "korvel_control", and wakes the test's loop on each."""

    def __init__(self, loop):
        super().__init__(logging.NOTSET)
        self.loop = loop
        self.records = []
        self.guard = threading.Lock()
        self.changed = asyncio.Event()

    def emit(self, record):
        with self.guard:
            self.records.append(record)
        self.loop.call_soon_threadsafe(self.changed.set)

    def snapshot(self):
        with self.guard:
            return list(self.records)

    def with_text(self, text):
        return [r for r in self.snapshot() if r.getMessage().startswith(text)]

    async def wait_for(self, text, count=1, timeout=WAIT_SECONDS):
        async with asyncio.timeout(timeout):
            while len(found := self.with_text(text)) < count:
                self.changed.clear()
                if len(found := self.with_text(text)) >= count:
                    break
                await self.changed.wait()
        return found


@contextlib.contextmanager
def collecting(level=logging.DEBUG):
    """A Collector on the "korvel_control" logger at `level`, within the block."""
    logger = logging.getLogger("korvel_control")
    collector = Collector(asyncio.get_running_loop())
    saved = logger.level
    logger.addHandler(collector)
    logger.setLevel(level)
    try:
        yield collector
    finally:
        logger.setLevel(saved)
        logger.removeHandler(collector)


@pytest.fixture
async def logs():
    """The records at DEBUG, for the test's duration."""
    with collecting() as collector:
        yield collector


__all__ = ["Collector", "collecting", "logs"]
