"""Plain handlers that block hold up nothing of the module's own: another call's handler, the
client's commands, a reconnect and its resync, a server's next dial. Each case runs in a
fresh interpreter pinned to one or two CPUs, since the module sizes its threads by the CPUs
it may use."""

import os

import pytest

from peer import WAIT_SECONDS

# Every check runs while the blockers block: they wait on `release`, which is set only after
# the checks, and `returned` proves that none had returned before.
WHILE_HANDLERS_BLOCK = """
import asyncio, os, threading

os.sched_setaffinity(0, {cpus!r})

import korvel_control
from peer import ControlPeer, Dialer, WAIT_SECONDS

BLOCKERS = {blockers}
# Leaving takes the handler threads' idle limit.
IDLE_LIMIT = 10


def handler_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{{task}}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            # The thread ended between the listing and the read.
            pass
    return names.count("korvel-handler")


async def main():
    loop = asyncio.get_running_loop()
    release = threading.Event()
    counts = {{"blocked": 0, "returned": 0}}
    lock = threading.Lock()
    all_blocked, all_returned = asyncio.Event(), asyncio.Event()
    started = asyncio.Queue()

    def on_call(call):
        if not call.channel_id.startswith("block-"):
            loop.call_soon_threadsafe(started.put_nowait, call.channel_id)
            return
        with lock:
            counts["blocked"] += 1
            if counts["blocked"] == BLOCKERS:
                loop.call_soon_threadsafe(all_blocked.set)
        release.wait()
        with lock:
            counts["returned"] += 1
            if counts["returned"] == BLOCKERS:
                loop.call_soon_threadsafe(all_returned.set)

    async def started_next():
        return await asyncio.wait_for(started.get(), WAIT_SECONDS)

    async with ControlPeer() as peer:
        client = korvel_control.ControlClient("demo", "secret", url=peer.url, reconnect_backoff_ms=0)
        client.on_call(on_call)
        running = client.run()
        try:
            await asyncio.wait_for(client.command("ready"), WAIT_SECONDS)
            for index in range(BLOCKERS):
                await peer.push_event("StasisStart", channel=f"block-{{index}}")
            await asyncio.wait_for(all_blocked.wait(), WAIT_SECONDS)

            await peer.push_event("StasisStart", channel="free")
            assert await started_next() == "free"
            assert await asyncio.wait_for(client.command("ping"), WAIT_SECONDS) is None
            placed = await asyncio.wait_for(client.originate("ch-out", "sip:bob@example.com", media=True), WAIT_SECONDS)
            assert placed["channel"] == "ch-out"
            assert [frame["verb"] for frame in peer.commands()][-2:] == ["ping", "originate"]

            # The re-attached call reaches its handler only once the resync's reply is read.
            peer.resync_channels = [{{"channel": "reattached"}}]
            await peer.drop()
            assert await started_next() == "reattached"
            assert len(peer.connections) == 2

            server = korvel_control.ControlServer("demo", "secret", bind="127.0.0.1:0")
            server.on_call(on_call)
            await asyncio.wait_for(server.bind(), WAIT_SECONDS)
            serving = asyncio.ensure_future(server.serve())
            dialer = await Dialer.open(server.local_addr, "secret")
            await dialer.push_start("dialled")
            assert await started_next() == "dialled"
            await dialer.close()
            server.close()
            serving.cancel()
            await asyncio.gather(serving, return_exceptions=True)

            assert counts["returned"] == 0
            with_blockers = handler_threads()
        finally:
            release.set()
        await asyncio.wait_for(all_returned.wait(), WAIT_SECONDS)
        client.shutdown()
        await asyncio.wait_for(running, WAIT_SECONDS)

    if {check_leaving!r}:
        deadline = loop.time() + IDLE_LIMIT + WAIT_SECONDS
        while handler_threads() > 0 and loop.time() < deadline:
            await asyncio.sleep(0.1)
        print("threads", with_blockers, handler_threads())
    print("passed")


asyncio.run(main())
"""


def usable_cpus(count):
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < count:
        pytest.skip(f"needs {count} CPUs")
    return set(usable[:count])


@pytest.mark.parametrize(
    "cpu_count, blockers",
    [(1, 1), (1, 2 * 1 + 2), (2, 1), (2, 2 * 2 + 2)],
    ids=["1cpu-1", "1cpu-4", "2cpu-1", "2cpu-6"],
)
def test_blocking_plain_handlers_hold_up_nothing_of_the_modules_own(run_script, cpu_count, blockers):
    done = run_script(
        WHILE_HANDLERS_BLOCK.format(cpus=usable_cpus(cpu_count), blockers=blockers, check_leaving=False),
        timeout=10 * WAIT_SECONDS,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "passed"


def test_a_hundred_blocking_handlers_each_get_a_thread_that_leaves_once_idle(run_script):
    done = run_script(
        WHILE_HANDLERS_BLOCK.format(cpus=usable_cpus(1), blockers=100, check_leaving=True),
        timeout=20 * WAIT_SECONDS,
    )
    assert done.returncode == 0, done.stderr
    *_, word, with_blockers, after, passed = done.stdout.split()
    assert (word, passed) == ("threads", "passed")
    # One thread per handler that blocks, plus the one the other calls' handlers share.
    assert int(with_blockers) >= 100
    assert int(after) == 0
