import os

import pytest

# A failed connect starts the runtime's workers and its connection lanes, then the thread
# count of the process is printed.
COUNT_THREADS = """
import asyncio, os, socket

os.sched_setaffinity(0, {cpus!r})

import korvel_control


async def main():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    client = korvel_control.ControlClient("app", "token", url=f"ws://127.0.0.1:{{port}}/control/ws")
    try:
        await client.connect()
    except korvel_control.ControlError:
        pass


asyncio.run(main())
print(len(os.listdir("/proc/self/task")))
"""


def test_the_runtime_and_its_lanes_take_one_thread_each_per_cpu_the_process_may_use(run_script):
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        pytest.skip("needs two CPUs")

    def threads_with(cpus):
        done = run_script(COUNT_THREADS.format(cpus=set(cpus)))
        assert done.returncode == 0, done.stderr
        return int(done.stdout.split()[-1])

    one, two = threads_with(usable[:1]), threads_with(usable[:2])
    # One more CPU is one more worker and one more lane; everything else is the same.
    assert two - one == 2
