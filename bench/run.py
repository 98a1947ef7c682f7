"""Benchmark: korvel_control beside a plain `websockets` client, against one peer.

Both clients do the same work against the same peer (bench/peer, which answers every command
at once, writes every frame as a WebSocket message of its own, and starts, ends and feeds
calls when asked). First the application's workload:

  (e) call flow: 1000 calls, 100 at a time; each handler awaits `answer()`, `play_file()`,
      reads events up to `PlayFinished`, awaits `hangup()` and reads its events to None (the
      peer ends a call hung up with its StasisEnd and starts the next);
  (f) paced events: 1000 parked calls, each handler reading its events; the peer pushes
      100 000 ChannelDtmfReceived events round robin over them, 20 000 a second;
  (g) paced commands: 1000 parked calls, each sending `answer()` every 0.1 s (10 000 a
      second in all), 50 000 commands;
  (h) idle: 1000 parked calls, each handler awaiting its next event; CPU per second over
      five seconds, and the resident set's growth per call.

Then throughput on one call:

  (a) sequential round trips: `await call.answer()` in a loop, and the same command through
      `ControlClient.command`;
  (b) commands with 1000 in flight: 1000 tasks, each awaiting `call.answer()` (or the same
      command through `ControlClient.command`) in a loop;
  (c) events: the peer pushes ChannelDtmfReceived events on one call, read with `next_event()`;
  (d) memory per idle parked call: growth of the process's resident set while 10 000 calls
      are parked, each handler holding its call and waiting for the call's next event.

Each client runs on asyncio's own loop and on uvloop; each measurement of each client runs in
a fresh interpreter, the clients taking turns, and with --repeat N the tables show the median
of N runs. Ratios are korvel_control's figure over the plain client's on the same loop. CPU
is the whole client process's (every thread) over the measured window, and so are the
voluntary context switches; --threads also splits them by thread (the loop's, the connection
lanes, the runtime's workers). The peer runs on the upper half of the CPUs this driver may use
and the client on the lower half (CPUs 4-7 and 0-3 on eight), unless --cpus says else.

    python3 bench/run.py --peer build/bench/bench/korvel_bench_peer [--repeat N] [--quick]

The module must be importable (PYTHONPATH); scripts/bench builds both and runs this.
"""

import argparse
import asyncio
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

APP = "bench"
TOKEN = "bench-token"
IN_FLIGHT = 1000
# The workload: calls parked at once, calls in flight in the call flow, and the paces.
PARKED = 1000
AT_ONCE = 100
EVENT_RATE = 20_000
COMMAND_RATE = 10_000

# name, label, default count, count with --quick. The count is of calls for the call flow,
# events or commands for the paced scenarios, and seconds for idle.
WORKLOADS = [
    ("calls", f"(e) call flow: {AT_ONCE} at a time", 1000, 200),
    ("paced_events", f"(f) paced events: {PARKED} parked calls, {EVENT_RATE:,}/s", 100_000,
     10_000),
    ("paced_commands", f"(g) paced commands: {PARKED} parked calls, {COMMAND_RATE:,}/s",
     50_000, 10_000),
    ("idle", f"(h) idle: {PARKED} parked calls", 5, 1),
]
# The figures of the workload table: scenario, key in a child's result, label, unit, target
# ratio (korvel_control's over the plain client's, at most) or None.
WORKLOAD_FIGURES = [
    ("calls", "cpu_us", "CPU per call", "us", 0.7),
    ("calls", "wakeups", "voluntary csw per call", "", None),
    ("calls", "p50_ms", "answer p50", "ms", None),
    ("calls", "p99_ms", "answer p99", "ms", None),
    ("paced_events", "cpu_us", "CPU per event", "us", 0.6),
    ("paced_events", "wakeups", "voluntary csw per event", "", None),
    ("paced_commands", "cpu_us", "CPU per command", "us", 0.5),
    ("paced_commands", "wakeups", "voluntary csw per command", "", None),
    ("paced_commands", "p50_ms", "answer p50", "ms", None),
    ("paced_commands", "p99_ms", "answer p99", "ms", 1.0),
    ("idle", "cpu_ms_per_s", "CPU per second", "ms", None),
    ("idle", "wakeups_per_s", "voluntary csw per second", "", None),
    ("idle", "kib_per_call", "memory per call", "KiB", 0.6),
]

# name, label, unit, default count, target ratio, whether the module's figure must reach it
# from below (rates) or stay under it (memory)
MEASURES = [
    ("sequential", "(a) sequential call.answer()", "commands/s", 20_000, 1.2, "at_least"),
    ("sequential_command", "(a) sequential client.command()", "commands/s", 20_000, 1.2,
     "at_least"),
    ("pipelined", f"(b) call.answer(), {IN_FLIGHT} in flight", "commands/s", 100_000, 3.0,
     "at_least"),
    ("pipelined_command", f"(b) client.command(), {IN_FLIGHT} in flight", "commands/s", 100_000,
     3.0, "at_least"),
    ("events", "(c) events to next_event", "events/s", 100_000, 1.0, "at_least"),
    ("memory", "(d) memory per idle parked call", "KiB", 10_000, 0.6, "at_most"),
]
# The CPU time per operation of these must stay at or under this share of the plain client's.
CPU_TARGET = {"pipelined": 0.5, "pipelined_command": 0.5, "events": 0.5}
# Each loop: its name, then korvel_control's client and the plain client on it.
LOOPS = [("asyncio", "korvel_control", "plain"),
         ("uvloop", "korvel_control+uvloop", "plain+uvloop")]
CLIENTS = [client for _loop, *pair in LOOPS for client in pair]
GROUPS = {"workload": [w[0] for w in WORKLOADS], "throughput": [m[0] for m in MEASURES]}


class ModuleSide:
    def __init__(self, url):
        import korvel_control

        self._client = korvel_control.ControlClient(APP, TOKEN, url=url)
        self._run = None

    async def open(self, handler):
        self._client.on_call(handler)
        await self._client.connect()
        self._run = asyncio.ensure_future(self._client.run())

    async def command(self, verb, args, module=None, target=None):
        return await self._client.command(verb, module=module, target=target, args=args)

    async def close(self):
        self._client.close()
        if self._run is not None:
            await self._run


class PlainSide:
    def __init__(self, url):
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from plain_client import PlainClient

        self._client = PlainClient(APP, TOKEN, url)

    async def open(self, handler):
        self._client.on_call(handler)
        await self._client.connect()

    async def command(self, verb, args, module=None, target=None):
        return await self._client.command(verb, module=module, target=target, args=args)

    async def close(self):
        await self._client.close()


class Arrivals:
    """The application's handler: it keeps every call it is given, then handles it the way
    the measurement has asked (`behaviour`, an async function of the call), if at all."""

    def __init__(self):
        self.calls = []
        self.behaviour = None
        self._wanted = 0
        self._reached = asyncio.Event()

    async def handler(self, call):
        self.calls.append(call)
        if len(self.calls) >= self._wanted:
            self._reached.set()
        if self.behaviour is not None:
            await self.behaviour(call)

    async def park(self, side, count, timeout=120.0):
        self._wanted = len(self.calls) + count
        self._reached.clear()
        await side.command("bench.park", {"count": count})
        async with asyncio.timeout(timeout):
            await self._reached.wait()

    async def first_call(self, side):
        # A client may install its handler a moment after it has connected; a call parked
        # before that is not delivered, so ask again until one arrives.
        for _ in range(40):
            try:
                await self.park(side, 1, timeout=0.5)
                return self.calls[-1]
            except TimeoutError:
                continue
        raise RuntimeError("no call reached the handler")


class Countdown:
    """Set once `count` things have happened, or at the first failure."""

    def __init__(self, count):
        self.left = count
        self._done = asyncio.Event()
        self._error = None

    def tick(self):
        self.left -= 1
        if self.left == 0:
            self._done.set()

    def fail(self, error):
        self._error = self._error or error
        self._done.set()

    async def wait(self, timeout):
        async with asyncio.timeout(timeout):
            await self._done.wait()
        if self._error is not None:
            raise self._error


def peer_cpu_seconds(pid):
    """The peer's CPU time so far; it serves every connection on its main thread."""
    if pid is None:
        return 0.0
    try:
        with open(f"/proc/{pid}/schedstat") as schedstat:
            return int(schedstat.read().split()[0]) / 1e9
    except (FileNotFoundError, ValueError, IndexError):
        return 0.0


EPOLL_CALLS = {"232", "281", "441"}  # epoll_wait, epoll_pwait, epoll_pwait2 (x86-64)


def thread_stats():
    """Each thread of this process by its id: name, CPU seconds, voluntary context switches,
    and the system call it is blocked in ("running" if none)."""
    stats = {}
    for tid in os.listdir("/proc/self/task"):
        base = f"/proc/self/task/{tid}/"
        try:
            with open(base + "comm") as comm, open(base + "schedstat") as schedstat, \
                    open(base + "status") as status, open(base + "syscall") as syscall:
                name, cpu = comm.read().strip(), int(schedstat.read().split()[0]) / 1e9
                switches = int(status.read().split("\nvoluntary_ctxt_switches:")[1].split()[0])
                blocked = syscall.read().split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        stats[int(tid)] = (name, cpu, switches, blocked)
    return stats


def thread_kinds(before, after):
    """The loop's thread (the main one), the connection lanes and the runtime's workers, told
    apart by what they sleep in: an idle lane in epoll_wait on its own context, the workers in
    a futex but for at most one. Each kind is a block of threads made in a row, as many as the
    process's CPUs; threads of another name (an executor's, libuv's) are "other"."""
    main = os.getpid()
    kinds = {tid: "loop" if tid == main else "other" for tid in after}
    module = sorted(tid for tid in after if tid != main and tid in before
                    and after[tid][0] == after[main][0])
    count = len(os.sched_getaffinity(0))
    blocks = [module[:count], module[count:]] if len(module) == 2 * count else [module]
    if len(module) not in (count, 2 * count):
        return kinds
    epolls = [sum((before[t][3] in EPOLL_CALLS) + (after[t][3] in EPOLL_CALLS) for t in block)
              for block in blocks]
    for block, epoll in zip(blocks, epolls):
        lanes = epoll == max(epolls) if len(blocks) == 2 else epoll >= len(block)
        for tid in block:
            kinds[tid] = "lanes" if lanes else "workers"
    return kinds


def per_thread(before, after, operations):
    """CPU and voluntary context switches per operation of each kind of thread, and how many
    of its threads ran in the window."""
    out = {}
    for tid, kind in thread_kinds(before, after).items():
        start = before.get(tid, (None, 0.0, 0, None))
        cpu, switches = after[tid][1] - start[1], after[tid][2] - start[2]
        entry = out.setdefault(kind, {"cpu_us": 0.0, "wakeups": 0.0, "threads": 0, "ran": 0})
        entry["cpu_us"] += cpu / operations * 1e6
        entry["wakeups"] += switches / operations
        entry["threads"] += 1
        entry["ran"] += switches > 0 or cpu > 0
    return out


class Window:
    """Wall-clock time, CPU time and voluntary context switches of the whole process (every
    thread, those ended too) over the timed part, and how busy the peer was meanwhile; with
    `threads`, also each thread's."""

    peer_pid = None
    threads = False

    def __enter__(self):
        self._threads = thread_stats() if self.threads else None
        self._peer = peer_cpu_seconds(self.peer_pid)
        self._sleeps = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
        self._cpu = time.process_time()
        self._wall = time.perf_counter()
        return self

    def __exit__(self, *_exc):
        self.wall = time.perf_counter() - self._wall
        self.cpu = time.process_time() - self._cpu
        self.sleeps = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - self._sleeps
        self.peer_busy = (peer_cpu_seconds(self.peer_pid) - self._peer) / self.wall
        self._threads_after = thread_stats() if self.threads else None

    def result(self, operations):
        out = {"value": operations / self.wall, "cpu_us": self.cpu / operations * 1e6,
               "wakeups": self.sleeps / operations, "peer_busy": self.peer_busy}
        if self._threads is not None:
            out["threads"] = per_thread(self._threads, self._threads_after, operations)
        return out


def latency(seconds):
    """p50 and p99 of the latencies, in milliseconds."""
    cuts = statistics.quantiles(seconds, n=100, method="inclusive")
    return {"p50_ms": cuts[49] * 1e3, "p99_ms": cuts[98] * 1e3}


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def settled_rss():
    await asyncio.sleep(0.5)
    gc.collect()
    return resident_bytes()


async def measure_calls(side, arrivals, count):
    await arrivals.first_call(side)
    latencies = []
    finished = Countdown(0)

    async def flow(call):
        try:
            started = time.perf_counter()
            await call.answer()
            latencies.append(time.perf_counter() - started)
            await call.play_file("bench-prompt.wav")
            while True:
                event = await call.next_event()
                if event is None:
                    raise RuntimeError("the call ended before PlayFinished")
                if event["kind"] == "PlayFinished":
                    break
            await call.hangup()
            while await call.next_event() is not None:
                pass
        except Exception as error:
            finished.fail(error)
            return
        finished.tick()

    async def calls(n):
        nonlocal finished
        finished = Countdown(n)
        await side.command("bench.calls", {"count": n, "at_once": AT_ONCE})
        await finished.wait(300)

    arrivals.behaviour = flow
    await calls(min(count, 200))
    latencies.clear()
    with Window() as window:
        await calls(count)
    return window.result(count) | latency(latencies)


async def measure_paced_events(side, arrivals, count):
    await arrivals.first_call(side)
    received = Countdown(0)

    async def read(call):
        while await call.next_event() is not None:
            received.tick()

    async def pace(n):
        nonlocal received
        received = Countdown(n)
        await side.command("bench.pace", {"calls": PARKED, "count": n, "rate": EVENT_RATE})
        await received.wait(n / EVENT_RATE * 4 + 30)

    arrivals.behaviour = read
    await arrivals.park(side, PARKED)
    await pace(min(count, 5000))
    with Window() as window:
        await pace(count)
    return window.result(count)


async def measure_paced_commands(side, arrivals, count):
    await arrivals.first_call(side)
    await arrivals.park(side, PARKED)
    calls = arrivals.calls[-PARKED:]
    await asyncio.gather(*(call.answer() for call in calls))
    per_call = max(1, count // PARKED)
    period = PARKED / COMMAND_RATE
    loop = asyncio.get_running_loop()
    latencies = []

    async def commands(call, due):
        for _ in range(per_call):
            delay = due - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            started = time.perf_counter()
            await call.answer()
            latencies.append(time.perf_counter() - started)
            due += period

    start = loop.time()
    with Window() as window:
        await asyncio.gather(*(commands(call, start + index * period / PARKED)
                               for index, call in enumerate(calls)))
    return window.result(per_call * PARKED) | latency(latencies)


async def measure_idle(side, arrivals, seconds):
    await arrivals.first_call(side)
    arrivals.behaviour = lambda call: call.next_event()
    await arrivals.park(side, 100)
    before = await settled_rss()
    await arrivals.park(side, PARKED)
    after = await settled_rss()
    with Window() as window:
        await asyncio.sleep(seconds)
    return {"cpu_ms_per_s": window.cpu / window.wall * 1e3,
            "wakeups_per_s": window.sleeps / window.wall,
            "kib_per_call": (after - before) / PARKED / 1024, "peer_busy": window.peer_busy}


async def measure_sequential(side, arrivals, count):
    call = await arrivals.first_call(side)
    for _ in range(min(count, 2000)):
        await call.answer()
    with Window() as window:
        for _ in range(count):
            await call.answer()
    return window.result(count)


async def measure_pipelined(side, arrivals, count):
    call = await arrivals.first_call(side)
    per_task = max(1, count // IN_FLIGHT)

    async def commands(n):
        for _ in range(n):
            await call.answer()

    await asyncio.gather(*(commands(2) for _ in range(IN_FLIGHT)))
    with Window() as window:
        await asyncio.gather(*(commands(per_task) for _ in range(IN_FLIGHT)))
    return window.result(per_task * IN_FLIGHT)


def answer_through_command(side, call):
    """The command `call.answer()` sends, sent through the client's raw command instead."""
    target = {"channel": call.channel_id}

    def answer():
        return side.command("answer", {}, module="sip", target=target)

    return answer


async def measure_sequential_command(side, arrivals, count):
    answer = answer_through_command(side, await arrivals.first_call(side))
    for _ in range(min(count, 2000)):
        await answer()
    with Window() as window:
        for _ in range(count):
            await answer()
    return window.result(count)


async def measure_pipelined_command(side, arrivals, count):
    answer = answer_through_command(side, await arrivals.first_call(side))
    per_task = max(1, count // IN_FLIGHT)

    async def commands(n):
        for _ in range(n):
            await answer()

    await asyncio.gather(*(commands(2) for _ in range(IN_FLIGHT)))
    with Window() as window:
        await asyncio.gather(*(commands(per_task) for _ in range(IN_FLIGHT)))
    return window.result(per_task * IN_FLIGHT)


async def measure_events(side, arrivals, count):
    call = await arrivals.first_call(side)

    async def read(n):
        await side.command("bench.events", {"channel": call.channel_id, "count": n})
        event = None
        for _ in range(n):
            event = await call.next_event()
        if event is None or event["kind"] != "ChannelDtmfReceived":
            raise RuntimeError(f"unexpected last event {event!r}")

    await read(min(count, 2000))
    with Window() as window:
        await read(count)
    return window.result(count)


async def measure_memory(side, arrivals, count):
    await arrivals.first_call(side)
    arrivals.behaviour = lambda call: call.next_event()
    await arrivals.park(side, 100)
    before = await settled_rss()
    await arrivals.park(side, count)
    after = await settled_rss()
    return {"value": (after - before) / count / 1024}


MEASURE_BODIES = {
    "calls": measure_calls,
    "paced_events": measure_paced_events,
    "paced_commands": measure_paced_commands,
    "idle": measure_idle,
    "sequential": measure_sequential,
    "sequential_command": measure_sequential_command,
    "pipelined": measure_pipelined,
    "pipelined_command": measure_pipelined_command,
    "events": measure_events,
    "memory": measure_memory,
}


async def child(measure, client, port, count):
    url = f"ws://127.0.0.1:{port}/control/ws"
    side = ModuleSide(url) if client.startswith("korvel_control") else PlainSide(url)
    arrivals = Arrivals()
    await side.open(arrivals.handler)
    try:
        result = await MEASURE_BODIES[measure](side, arrivals, count)
    finally:
        await side.close()
    return result | {"load": os.getloadavg()[0]}


# Figures reproduce only on a quiet machine: another build or benchmark beside the runs moves
# them by more than most of the differences they are taken to show.
QUIET_LOAD = 1.0
# The runs themselves lift the load average (the client and the peer), so each run waits for
# the last one's to fade first; a machine still busy after this long is busy with other work.
SETTLE_SECONDS = 120


class Settling:
    """Waits before each run for the load average to fall under QUIET_LOAD."""

    def __init__(self):
        self.waits = True

    def load_before_run(self):
        deadline = time.monotonic() + SETTLE_SECONDS
        load = os.getloadavg()[0]
        while self.waits and load >= QUIET_LOAD and time.monotonic() < deadline:
            time.sleep(1)
            load = os.getloadavg()[0]
        if load >= QUIET_LOAD and self.waits:
            self.waits = False
            print(f"warning: the load average stayed at {QUIET_LOAD:.0f} or more for "
                  f"{SETTLE_SECONDS} s; the runs go on without waiting", file=sys.stderr)
        return load


def warn_if_busy(load, when):
    if load >= QUIET_LOAD:
        print(f"warning: load average {load:.1f} {when}, not under {QUIET_LOAD:.0f}: other work "
              f"on this machine skews the figures", file=sys.stderr, flush=True)


def quietness(befores):
    if not befores:
        return "no run was measured"
    busy = sum(1 for load in befores if load >= QUIET_LOAD)
    span = f"load average {min(befores):.2f} to {max(befores):.2f} before the runs"
    if busy == 0:
        return f"a quiet machine: {span}, every run started under {QUIET_LOAD:.0f}"
    return (f"NOT a quiet machine: {span}; {busy} of {len(befores)} runs started at "
            f"{QUIET_LOAD:.0f} or more, so these figures need not reproduce")


def run_child(measure, client, port, count, cpus, peer_pid, threads, module_path=None):
    env = None if module_path is None else os.environ | {"PYTHONPATH": module_path}
    command = [sys.executable, str(Path(__file__).resolve()), "--child", measure, client,
               "--port", str(port), "--count", str(count), "--peer-pid", str(peer_pid)]
    command += ["--threads"] if threads else []
    pin = None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=600,
                              preexec_fn=pin, env=env)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    if done.returncode != 0:
        lines = (done.stderr or done.stdout).strip().splitlines()
        return None, lines[-1] if lines else f"exit status {done.returncode}"
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def start_peer(path, cpus):
    pin = None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))
    peer = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            preexec_fn=pin)
    line = peer.stdout.readline()
    if not line.strip().isdigit():
        peer.kill()
        raise SystemExit(f"the peer did not report a port: {line!r}")
    return peer, int(line)


def cpu_plan():
    """The peer's CPUs and the client's CPU sets: the peer on the upper half of the CPUs this
    process may use, the client on the lower half, its first two, or anywhere. With a single
    CPU nothing is pinned."""
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        return None, {"half": None, "two": None, "all": None}
    half = len(usable) // 2
    client = usable[:half]
    return usable[half:], {"half": client, "two": client[:2], "all": None}


def cpu_text(cpus):
    if cpus is None:
        return "any CPU"
    spans = []
    for cpu in cpus:
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return "CPUs " + ",".join(f"{first}" if first == last else f"{first}-{last}"
                              for first, last in spans)


def figure(value, unit):
    if value is None:
        return "n/a"
    if unit in ("KiB", "ms", "") or abs(value) < 100:
        return f"{value:,.2f}"
    return f"{value:,.0f}"


def ratio_text(ratio):
    return "n/a" if ratio is None else f"{ratio:.2f}"


def verdict_of(ratio, target, sense):
    if ratio is None:
        return "not measured"
    return "met" if ((ratio >= target) if sense == "at_least" else (ratio <= target)) else "MISSED"


def ratios(values):
    """korvel_control's value over the plain client's, on each loop."""
    out = []
    for _loop, module, plain in LOOPS:
        a, b = values.get(module), values.get(plain)
        out.append(a / b if a is not None and b else None)
    return out


def joined_verdict(verdicts):
    return verdicts[0] if len(set(verdicts)) == 1 else "/".join(verdicts)


def print_table(header, rows, markdown):
    """Rows of cells under a header: aligned columns, or a Markdown table. A row of one cell
    is a heading within the table."""
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|---|" + "---:|" * (len(header) - 2) + "---|")
        for row in rows:
            cells = ([row[0].strip()] + row[1:] if len(row) > 1
                     else [f"**{row[0]}**"] + [""] * (len(header) - 1))
            print("| " + " | ".join(cells) + " |")
        return
    widths = [max(len(row[i]) for row in [header] + rows if len(row) > 1)
              for i in range(len(header))]
    print("  ".join(cell.ljust(widths[0]) if i == 0 else cell.rjust(widths[i])
                    for i, cell in enumerate(header)).rstrip())
    print("-" * (sum(widths) + 2 * (len(widths) - 1)))
    for row in rows:
        if len(row) == 1:
            print(row[0])
            continue
        print("  ".join(cell.ljust(widths[0]) if i == 0 else cell.rjust(widths[i])
                        for i, cell in enumerate(row)).rstrip())


HEADER_TAIL = ["korvel asyncio", "plain asyncio", "ratio", "korvel uvloop", "plain uvloop",
               "ratio", "target", "verdict"]


def report_workload(samples, names, markdown):
    rows, runs_lines = [], []
    for name, label, _count, _quick in WORKLOADS:
        if name not in names:
            continue
        rows.append([label])
        for scenario, key, figure_label, unit, target in WORKLOAD_FIGURES:
            if scenario != name:
                continue
            per_client = {client: [run[key] for run in samples.get((name, client), [])]
                          for client in CLIENTS}
            values = {client: statistics.median(runs) for client, runs in per_client.items()
                      if runs}
            # A ratio of context switches says little where the plain client makes almost none.
            switches = key.startswith("wakeups")
            ratio = [None] * len(LOOPS) if switches else ratios(values)
            cells = [f"  {figure_label}" + (f" ({unit})" if unit else "")]
            for (_loop, module, plain), r in zip(LOOPS, ratio):
                cells += [figure(values.get(module), unit), figure(values.get(plain), unit),
                          "" if switches else ratio_text(r)]
            cells.append(f"<= {target:.2f}" if target is not None else "")
            cells.append(joined_verdict([verdict_of(r, target, "at_most") for r in ratio])
                         if target is not None else "")
            rows.append(cells)
            runs_lines.append(f"  {name} {key}: " + "; ".join(
                f"{client} " + ", ".join(figure(v, unit) for v in runs)
                for client, runs in per_client.items() if runs))
        busy = [run["peer_busy"] for client in CLIENTS
                for run in samples.get((name, client), []) if "peer_busy" in run]
        if busy:
            runs_lines.append(f"  {name}: the peer was busy {min(busy):.0%} to {max(busy):.0%} "
                              "of the measured window")
    print_table(["workload"] + HEADER_TAIL, rows, markdown)
    print()
    print("Every run (the spread is the noise):")
    for line in runs_lines:
        print(line)


def report_throughput(samples, names, markdown):
    rows, detail = [], []
    for name, label, unit, _count, target, sense in MEASURES:
        if name not in names:
            continue
        runs = {client: samples.get((name, client), []) for client in CLIENTS}
        values = {client: statistics.median(run["value"] for run in r)
                  for client, r in runs.items() if r}
        ratio = ratios(values)
        cells = [f"{label} ({unit})"]
        for (_loop, module, plain), r in zip(LOOPS, ratio):
            cells += [figure(values.get(module), unit), figure(values.get(plain), unit),
                      ratio_text(r)]
        cells.append((">= " if sense == "at_least" else "<= ") + f"{target:.2f}")
        cells.append(joined_verdict([verdict_of(r, target, sense) for r in ratio]))
        rows.append(cells)
        if any("cpu_us" in r[0] for r in runs.values() if r):
            cpu = {client: statistics.median(run["cpu_us"] for run in r)
                   for client, r in runs.items() if r}
            wakeups = {client: statistics.median(run["wakeups"] for run in r)
                       for client, r in runs.items() if r}
            shown = "; ".join(f"{client} {cpu[client]:.1f} us, {wakeups[client]:.2f} csw"
                              for client in CLIENTS if client in cpu)
            line = f"  {label}: {shown}"
            cpu_ratio = ratios(cpu)
            cells = ["  CPU per operation (us)"]
            for (_loop, module, plain), r in zip(LOOPS, cpu_ratio):
                cells += [figure(cpu.get(module), "us"), figure(cpu.get(plain), "us"),
                          ratio_text(r)]
            share = CPU_TARGET.get(name)
            cells.append("" if share is None else f"<= {share:.2f}")
            cells.append("" if share is None else
                         joined_verdict([verdict_of(r, share, "at_most") for r in cpu_ratio]))
            rows.append(cells)
            busy = [run["peer_busy"] for r in runs.values() for run in r if "peer_busy" in run]
            if busy:
                line += f"; peer busy {min(busy):.0%}-{max(busy):.0%}"
            detail.append(line)
        detail.append(f"    runs of {label}: " + "; ".join(
            f"{client} " + ", ".join(figure(run["value"], unit) for run in r)
            for client, r in runs.items() if r))
    print_table(["throughput"] + HEADER_TAIL, rows, markdown)
    print()
    print("Per operation, over every thread of the client process: CPU time and voluntary")
    print("context switches; every run's figure:")
    for line in detail:
        print(line)


def report_threads(samples, names, labels, clients):
    print("Per operation by thread (median of the runs): CPU, voluntary context switches, and")
    print("how many of the kind's threads ran in the window:")
    for name in names:
        for client in clients:
            runs = [run["threads"] for run in samples.get((name, client), []) if "threads" in run]
            if not runs:
                continue
            kinds = [kind for kind in ("loop", "lanes", "workers", "other")
                     if any(kind in run for run in runs)]

            def median(kind, key):
                return statistics.median(run.get(kind, {}).get(key, 0) for run in runs)

            print(f"  {labels[name]}, {client}: " + "; ".join(
                f"{kind} {median(kind, 'cpu_us'):.1f} us, {median(kind, 'wakeups'):.2f} csw"
                f" ({median(kind, 'ran'):.0f} of {median(kind, 'threads'):.0f} ran)"
                for kind in kinds))


def report_variants(samples, names, labels, variants):
    """Each figure of each measurement by build of the module: the median, every run's
    figure, and the median over the first build's."""
    first = variants[0][0]
    for name in names:
        print(labels[name])
        keys = [key for runs in (samples.get((name, v), []) for v, _p in variants)
                for run in runs for key, value in run.items()
                if isinstance(value, float) and key not in ("load", "load_before", "peer_busy")]
        for key in dict.fromkeys(keys):
            medians = {}
            for variant, _path in variants:
                runs = [run[key] for run in samples.get((name, variant), []) if key in run]
                if runs:
                    medians[variant] = statistics.median(runs)
                    print(f"  {key:13} {variant:12} median {medians[variant]:12.3f}  runs "
                          + ", ".join(f"{value:.3f}" for value in runs))
            for variant, value in medians.items():
                if variant != first and medians.get(first):
                    print(f"  {key:13} {variant:12} / {first}: {value / medians[first]:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer", help="path of the korvel_bench_peer executable")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (median)")
    parser.add_argument("--quick", action="store_true", help="less work, for a check")
    parser.add_argument("--only", choices=list(GROUPS) + list(MEASURE_BODIES), action="append",
                        help="run only this measurement or group (may be repeated)")
    parser.add_argument("--cpus", choices=["half", "two", "all"], action="append",
                        help="the client's CPUs: the lower half (default), the first two of "
                             "them, or any (may be repeated)")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--save", help="also write every run's figures to this JSON file")
    parser.add_argument("--threads", action="store_true",
                        help="also show CPU and context switches per operation by thread kind")
    parser.add_argument("--variant", action="append", metavar="NAME=PATH",
                        help="compare builds of the module rather than the clients: the "
                             "module from PATH under NAME, on asyncio's loop (may be repeated)")
    parser.add_argument("--child", nargs=2, metavar=("MEASURE", "CLIENT"), help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--peer-pid", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.child:
        measure, client = options.child
        Window.peer_pid = options.peer_pid
        Window.threads = options.threads
        body = child(measure, client, options.port, options.count)
        if client.endswith("+uvloop"):
            import uvloop

            result = uvloop.run(body)
        else:
            result = asyncio.run(body)
        print(json.dumps(result))
        return
    if not options.peer:
        parser.error("--peer is required")

    names = []
    for chosen in options.only or list(GROUPS):
        for name in GROUPS.get(chosen, [chosen]):
            if name not in names:
                names.append(name)
    counts = {name: (quick if options.quick else count) for name, _l, count, quick in WORKLOADS}
    counts |= {name: (max(count // 10, 1000) if options.quick else count)
               for name, _l, _u, count, _t, _s in MEASURES}
    labels = {w[0]: w[1] for w in WORKLOADS} | {m[0]: m[1] for m in MEASURES}
    names = [name for name in MEASURE_BODIES if name in names]

    peer_cpus, cpu_sets = cpu_plan()
    chosen_sets = options.cpus or ["half"]
    if peer_cpus is None:
        print("warning: a single CPU: the peer and the client share it", file=sys.stderr)
    load = os.getloadavg()[0]
    warn_if_busy(load, "at the start")
    variants = [tuple(v.split("=", 1)) for v in options.variant or []]
    paths = dict(variants)
    peer, port = start_peer(options.peer, peer_cpus)
    settling = Settling()
    samples, errors = {}, {}
    try:
        for run in range(options.repeat):
            for cpu_set in chosen_sets:
                for name in names:
                    # Each run takes the builds in the other order, so drift hits them alike.
                    clients = [v for v, _p in variants][::1 if run % 2 == 0 else -1] or CLIENTS
                    for client in clients:
                        key = (cpu_set, name, client)
                        if key in errors:
                            continue
                        print(f"run {run + 1}/{options.repeat}, client on "
                              f"{cpu_text(cpu_sets[cpu_set])}: {labels[name]} with {client}",
                              file=sys.stderr, flush=True)
                        before = settling.load_before_run()
                        warn_if_busy(before, "before this run")
                        sample, error = run_child(
                            name, "korvel_control" if client in paths else client, port,
                            counts[name], cpu_sets[cpu_set], peer.pid, options.threads,
                            paths.get(client))
                        if error is not None:
                            errors[key] = error
                        else:
                            samples.setdefault(key, []).append(sample | {"load_before": before})
    finally:
        peer.stdin.close()
        peer.wait(timeout=10)
    if options.save:
        with open(options.save, "w") as saved:
            json.dump([{"cpus": cpu_set, "measure": name, "client": client, "runs": runs}
                       for (cpu_set, name, client), runs in samples.items()], saved, indent=1)
    loads = [sample["load"] for runs in samples.values() for sample in runs]
    befores = [sample["load_before"] for runs in samples.values() for sample in runs]
    for cpu_set in chosen_sets:
        mine = {key[1:]: runs for key, runs in samples.items() if key[0] == cpu_set}
        print()
        print(f"korvel_control benchmark: median of {options.repeat} run(s); client on "
              f"{cpu_text(cpu_sets[cpu_set])}, peer on {cpu_text(peer_cpus)}; "
              f"{os.cpu_count()} CPUs, load average {load:.1f} at the start"
              + (f", {min(loads):.1f} to {max(loads):.1f} during the runs" if loads else "")
              + f"; Python {sys.version.split()[0]}")
        print(quietness(befores))
        if variants:
            print()
            report_variants(mine, names, labels, variants)
        else:
            if any(name in GROUPS["workload"] for name in names):
                print()
                report_workload(mine, names, options.markdown)
            if any(name in GROUPS["throughput"] for name in names):
                print()
                report_throughput(mine, names, options.markdown)
        if options.threads:
            print()
            report_threads(mine, names, labels, [v for v, _p in variants] or CLIENTS)
        for (where, name, client), error in errors.items():
            if where == cpu_set:
                print(f"  {name} with {client} failed: {error}")


if __name__ == "__main__":
    main()
