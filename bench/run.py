"""Benchmark: korvel_control beside a plain `websockets` client, against one fast peer.

Both clients do the same work against the same peer (bench/peer, which answers every command
at once and pushes calls and events when asked):

  (a) sequential round trips: `await call.answer()` in a loop, and the same command through
      `ControlClient.command`;
  (b) commands with 1000 in flight: 1000 tasks, each awaiting `call.answer()` (or the same
      command through `ControlClient.command`) in a loop;
  (c) events: the peer pushes ChannelDtmfReceived events on one call, read with `next_event()`;
  (d) memory per idle parked call: growth of the process's resident set while 10 000 calls
      are parked, each handler holding its call and waiting for the call's next event.

The plain client runs twice, on asyncio's own loop and on uvloop. Each measurement of each
client runs in a fresh interpreter; with --repeat N the table shows the median of N runs. The
ratios are korvel_control's figure over each plain client's. Every measurement runs once with
the client free to use every CPU and once limited to two (taskset), unless --cpus says else.

    python3 bench/run.py --peer build/bench/bench/korvel_bench_peer [--repeat N] [--quick]

The module must be importable (PYTHONPATH); scripts/bench builds both and runs this.
"""

import argparse
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

IN_FLIGHT = 1000
APP = "bench"
TOKEN = "bench-token"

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
    ("events", "(c) events to next_event", "events/s", 100_000, 2.0, "at_least"),
    ("memory", "(d) memory per idle parked call", "KiB", 10_000, 0.6, "at_most"),
]
# The CPU time per operation of these must stay at or under this share of the plain client's.
CPU_TARGET = {"pipelined": 0.5, "pipelined_command": 0.5, "events": 0.5}
CLIENTS = ["korvel_control", "websockets", "websockets+uvloop"]
PLAIN_CLIENTS = CLIENTS[1:]
# Where the client process may run: every CPU, or the first two.
CPU_SETS = {"all": None, "0,1": "0,1"}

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
    """The application's handler: it keeps every call it is given; an idle one also waits
    for its call's next event, as a handler with nothing to do yet would."""

    def __init__(self, idle):
        self.calls = []
        self._idle = idle
        self._wanted = 0
        self._reached = asyncio.Event()

    async def handler(self, call):
        self.calls.append(call)
        if len(self.calls) >= self._wanted:
            self._reached.set()
        if self._idle:
            await call.next_event()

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


def thread_sleeps():
    """How often the process's threads have blocked and been woken again, all threads."""
    total = 0
    for thread in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{thread}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


class Window:
    """Wall-clock time, CPU time and thread wake-ups of the process over the timed part."""

    def __enter__(self):
        self._sleeps = thread_sleeps()
        self._cpu = time.process_time()
        self._wall = time.perf_counter()
        return self

    def __exit__(self, *_exc):
        self.wall = time.perf_counter() - self._wall
        self.cpu = time.process_time() - self._cpu
        self.sleeps = thread_sleeps() - self._sleeps

    def result(self, operations):
        return {"value": operations / self.wall, "cpu_us": self.cpu / operations * 1e6,
                "wakeups": self.sleeps / operations}


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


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
    await arrivals.park(side, 100)

    async def settled_rss():
        await asyncio.sleep(0.5)
        gc.collect()
        return resident_bytes()

    before = await settled_rss()
    await arrivals.park(side, count)
    after = await settled_rss()
    return {"value": (after - before) / count / 1024}


MEASURE_BODIES = {
    "sequential": measure_sequential,
    "sequential_command": measure_sequential_command,
    "pipelined": measure_pipelined,
    "pipelined_command": measure_pipelined_command,
    "events": measure_events,
    "memory": measure_memory,
}


async def child(measure, client, port, count):
    url = f"ws://127.0.0.1:{port}/control/ws"
    side = ModuleSide(url) if client == "korvel_control" else PlainSide(url)
    arrivals = Arrivals(idle=measure == "memory")
    await side.open(arrivals.handler)
    try:
        return await MEASURE_BODIES[measure](side, arrivals, count)
    finally:
        await side.close()


def run_child(measure, client, port, count, cpus):
    command = [sys.executable, str(Path(__file__).resolve()), "--child", measure, client,
               "--port", str(port), "--count", str(count)]
    if cpus is not None:
        command = ["taskset", "-c", cpus] + command
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    if done.returncode != 0:
        lines = (done.stderr or done.stdout).strip().splitlines()
        return None, lines[-1] if lines else f"exit status {done.returncode}"
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def start_peer(path):
    peer = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = peer.stdout.readline()
    if not line.strip().isdigit():
        peer.kill()
        raise SystemExit(f"the peer did not report a port: {line!r}")
    return peer, int(line)


def figure(value, unit):
    if value is None:
        return "n/a"
    return f"{value:,.2f}" if unit == "KiB" else f"{value:,.0f}"


def verdict_of(ratio, target, sense):
    if ratio is None:
        return "not measured"
    return "met" if ((ratio >= target) if sense == "at_least" else (ratio <= target)) else "MISSED"


def report(results, cpu, errors, repeat, load, cpu_set):
    where = "every CPU" if cpu_set == "all" else f"CPUs {cpu_set} only (taskset)"
    print()
    print(f"korvel_control benchmark, client on {where}: median of {repeat} run(s); "
          f"{os.cpu_count()} CPUs (load average {load:.1f} at the start); "
          f"Python {sys.version.split()[0]}")
    header = (f"{'measure':<36} {'unit':<10} {'korvel':>9} {'plain':>9} {'ratio':>6} "
              f"{'uvloop':>9} {'ratio':>6} {'target':>8}  verdict")
    print(header)
    print("-" * len(header))
    for name, label, unit, _count, target, sense in MEASURES:
        module = results.get((name, "korvel_control"))
        cells, verdicts = [], []
        for plain_client in PLAIN_CLIENTS:
            plain = results.get((name, plain_client))
            ratio = module / plain if module is not None and plain else None
            cells.append(f"{figure(plain, unit):>9} {'n/a' if ratio is None else f'{ratio:.2f}':>6}")
            verdicts.append(verdict_of(ratio, target, sense))
        bound = (">= " if sense == "at_least" else "<= ") + f"{target:.2f}"
        verdict = verdicts[0] if verdicts[0] == verdicts[1] else "/".join(verdicts)
        print(f"{label:<36} {unit:<10} {figure(module, unit):>9} {' '.join(cells)} {bound:>8}  "
              f"{verdict}")
    print()
    print("Per operation, over every thread of the client process: CPU time (microseconds) and")
    print("thread wake-ups (a thread that blocked and was woken again):")
    for name, label, _unit, _count, _target, _sense in MEASURES:
        shown = [f"{client} {cpu[(name, client)][0]:.1f} us, {cpu[(name, client)][1]:.2f} wake-ups"
                 for client in CLIENTS if (name, client) in cpu]
        if shown:
            print(f"  {label:<34} " + "; ".join(shown))
    for name, share in CPU_TARGET.items():
        module = cpu.get((name, "korvel_control"))
        for plain_client in PLAIN_CLIENTS:
            plain = cpu.get((name, plain_client))
            if module is None or plain is None or not plain[0]:
                continue
            ratio = module[0] / plain[0]
            print(f"  CPU per operation of {name} against {plain_client}: {ratio:.2f} "
                  f"(target <= {share:.2f}) {verdict_of(ratio, share, 'at_most')}")
    for (name, client), error in errors.items():
        print(f"  {name} with {client} failed: {error}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer", help="path of the korvel_bench_peer executable")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (median)")
    parser.add_argument("--quick", action="store_true", help="a tenth of the work, for a check")
    parser.add_argument("--only", choices=[m[0] for m in MEASURES], action="append",
                        help="run only this measurement (may be repeated)")
    parser.add_argument("--cpus", choices=list(CPU_SETS), action="append",
                        help="run only with this CPU set for the client (may be repeated)")
    parser.add_argument("--child", nargs=2, metavar=("MEASURE", "CLIENT"), help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.child:
        measure, client = options.child
        body = child(measure, client, options.port, options.count)
        if client == "websockets+uvloop":
            import uvloop

            result = uvloop.run(body)
        else:
            result = asyncio.run(body)
        print(json.dumps(result))
        return
    if not options.peer:
        parser.error("--peer is required")

    load = os.getloadavg()[0]
    if load > (os.cpu_count() or 1) / 4:
        print(f"warning: load average {load:.1f}: other work on this machine skews the figures",
              file=sys.stderr)
    peer, port = start_peer(options.peer)
    samples, errors = {}, {}
    cpu_sets = options.cpus or list(CPU_SETS)
    try:
        for run in range(options.repeat):
            for cpu_set in cpu_sets:
                for name, label, _unit, count, _target, _sense in MEASURES:
                    if options.only and name not in options.only:
                        continue
                    if options.quick:
                        count = max(count // 10, 1000)
                    for client in CLIENTS:
                        key = (cpu_set, name, client)
                        if key in errors:
                            continue
                        print(f"run {run + 1}/{options.repeat}, CPUs {cpu_set}: {label} with "
                              f"{client}", file=sys.stderr, flush=True)
                        sample, error = run_child(name, client, port, count, CPU_SETS[cpu_set])
                        if error is not None:
                            errors[key] = error
                        else:
                            samples.setdefault(key, []).append(sample)
    finally:
        peer.stdin.close()
        peer.wait(timeout=10)
    for cpu_set in cpu_sets:
        mine = {key[1:]: runs for key, runs in samples.items() if key[0] == cpu_set}
        results = {key: statistics.median(sample["value"] for sample in runs)
                   for key, runs in mine.items()}
        cpu = {key: (statistics.median(sample["cpu_us"] for sample in runs),
                     statistics.median(sample["wakeups"] for sample in runs))
               for key, runs in mine.items() if "cpu_us" in runs[0]}
        failed = {key[1:]: error for key, error in errors.items() if key[0] == cpu_set}
        report(results, cpu, failed, options.repeat, load, cpu_set)


if __name__ == "__main__":
    main()
