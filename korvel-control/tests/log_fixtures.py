"""What the module reports as a test sees it: its log records, kept by a handler on the
"korvel_control" logger that wakes the test's loop on each, and what reaches stderr (a
handler's failure, or records in a fresh interpreter with logging unconfigured).

    async def test_something(logs):
        [record] = await logs.wait_for("control: handshake complete")

    async def test_other(stderr):
        seen = await stderr.wait_for("ValueError: boom")

    # in a fresh interpreter
    sys.stderr = Written(sys.stderr)
    await sys.stderr.wait_for("control: handshake complete")
"""

import asyncio
import contextlib
import logging
import threading

import pytest

from peer import WAIT_SECONDS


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


class _Seen:
    """What a stream has taken so far (`seen`), and a wait for a text in it."""

    async def wait_for(self, text, count=1, timeout=WAIT_SECONDS):
        """Everything written so far, once `text` is in it `count` times."""
        async with asyncio.timeout(timeout):
            while (seen := self.seen).count(text) < count:
                await asyncio.sleep(0.01)
        return seen


class Written(_Seen):
    """Stands for a stream, passing everything on and keeping it, so that a script can wait
    for a text that any thread writes."""

    def __init__(self, stream):
        self.stream = stream
        self.guard = threading.Lock()
        self._seen = ""

    def write(self, text):
        with self.guard:
            self._seen += text
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()

    @property
    def seen(self):
        with self.guard:
            return self._seen


class Captured(_Seen):
    """What pytest captured of this test's stderr."""

    def __init__(self, capsys):
        self.capsys = capsys
        self._seen = ""

    @property
    def seen(self):
        self._seen += self.capsys.readouterr().err
        return self._seen


@pytest.fixture
def stderr(capsys):
    """What the test writes to stderr, from any thread; pytest's capture stands in for
    sys.stderr, so it is read from there."""
    return Captured(capsys)


__all__ = ["Collector", "Written", "collecting", "logs", "stderr"]
