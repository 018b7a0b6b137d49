"""Messages per second that a Python host takes, side by side with pyzmq, in one run.

    OVRA_BENCH_SENDER=.../ovra_bench_sender python3 throughput.py [--count N] [--runs R] [--sizes 16,100,1000]
        [--targets read,...] [--lag RATE] [--lag-seconds S]

Both sides are fed by the same C++ sender, ovra_bench_sender (bench/, built
with the project when libzmq3-dev is installed), over 127.0.0.1: in its
"frames" mode for ovra_tcp_client and its "zmq" mode (a PUSH socket over
libzmq) for pyzmq's PULL socket (Debian's python3-zmq). Each run sends N
messages; the time from the first to the last message the consumer takes is
measured for:

    read       a loop over Client.read()
    messages   a loop over Client.messages()
    asyncio    async for over ovra_tcp_client.asyncio.Client.messages()
    callback   on_message
    pyzmq      a loop over Socket.recv()
    zmq-asyncio  a loop over await zmq.asyncio Socket.recv()

The targets run one after the other in an order rotated from one
repetition to the next; the medians of R runs and, per target, the median of
the per-repetition ratios to pyzmq are printed (and for asyncio, to
zmq-asyncio). A benchmark, not a test: it asserts only that every message
arrived.

--lag RATE measures the event loop's responsiveness instead: the sender
paces 64-byte messages at RATE a second for S seconds while an async for
over the asyncio client takes them and a ticker task sleeps 1 ms at a time;
it prints the percentiles of how late the ticker woke.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import threading
import time
from typing import Callable, Dict, List, Tuple

from ovra_tcp_client import Client, Endpoint, QueueFullPolicy
from ovra_tcp_client import asyncio as ovra_asyncio


def start_sender(mode: str, size: int, count: int) -> Tuple[subprocess.Popen, int]:
    process = subprocess.Popen(
        [os.environ["OVRA_BENCH_SENDER"], mode, str(size), str(count), "1", "0"], stdout=subprocess.PIPE, text=True
    )
    assert process.stdout is not None
    words = process.stdout.readline().split()
    return process, int(words[1])


def ovra_client(port: int, **settings: object) -> Client:
    return Client([Endpoint(1, "127.0.0.1", port)], queue_full_policy=QueueFullPolicy.BLOCK, **settings)  # type: ignore[arg-type]


def by_read(port: int, count: int) -> float:
    with ovra_client(port) as client:
        read = client.read
        read(1)
        begin = time.perf_counter()
        for _ in range(count - 1):
            read(1)
        elapsed = time.perf_counter() - begin
        assert client.stats(1).messages_delivered == count
    return (count - 1) / elapsed


def by_messages(port: int, count: int) -> float:
    with ovra_client(port) as client:
        taken = 0
        begin = 0.0
        for _ in client.messages(1):
            taken += 1
            if taken == 1:
                begin = time.perf_counter()
            elif taken == count:
                break
        elapsed = time.perf_counter() - begin
        assert taken == count
    return (count - 1) / elapsed


def by_asyncio(port: int, count: int) -> float:
    async def run() -> float:
        async with ovra_asyncio.Client([Endpoint(1, "127.0.0.1", port)], queue_full_policy=QueueFullPolicy.BLOCK) as client:
            taken = 0
            begin = 0.0
            async for _ in client.messages(1):
                taken += 1
                if taken == 1:
                    begin = time.perf_counter()
                elif taken == count:
                    break
            return (count - 1) / (time.perf_counter() - begin)

    return asyncio.run(run())


def by_callback(port: int, count: int) -> float:
    done = threading.Event()
    marks = {"received": 0, "begin": 0.0, "end": 0.0}

    def on_message(_client_id: int, _data: bytes) -> None:
        marks["received"] += 1
        if marks["received"] == 1:
            marks["begin"] = time.perf_counter()
        elif marks["received"] == count:
            marks["end"] = time.perf_counter()
            done.set()

    with ovra_client(port, on_message=on_message):
        if not done.wait(600):
            raise RuntimeError("not every message arrived")
    return (count - 1) / (marks["end"] - marks["begin"])


def by_pyzmq(port: int, count: int) -> float:
    import zmq

    context = zmq.Context()
    socket = context.socket(zmq.PULL)
    socket.connect(f"tcp://127.0.0.1:{port}")
    recv = socket.recv
    recv()
    begin = time.perf_counter()
    for _ in range(count - 1):
        recv()
    elapsed = time.perf_counter() - begin
    socket.close(linger=0)
    context.term()
    return (count - 1) / elapsed


def by_zmq_asyncio(port: int, count: int) -> float:
    import zmq
    import zmq.asyncio

    async def run() -> float:
        context = zmq.asyncio.Context()
        socket = context.socket(zmq.PULL)
        socket.connect(f"tcp://127.0.0.1:{port}")
        await socket.recv()
        begin = time.perf_counter()
        for _ in range(count - 1):
            await socket.recv()
        elapsed = time.perf_counter() - begin
        socket.close(linger=0)
        context.term()
        return (count - 1) / elapsed

    return asyncio.run(run())


def loop_lag(rate: int, seconds: float) -> Tuple[List[float], int]:
    """The ticker's lateness in seconds, and the messages taken, while RATE messages a second arrive."""
    count = int(rate * seconds)
    process = subprocess.Popen(
        [os.environ["OVRA_BENCH_SENDER"], "frames", "64", str(count), "1", str(rate)], stdout=subprocess.PIPE, text=True
    )
    assert process.stdout is not None
    port = int(process.stdout.readline().split()[1])

    async def run() -> Tuple[List[float], int]:
        lateness: List[float] = []
        async with ovra_asyncio.Client([Endpoint(1, "127.0.0.1", port)], queue_full_policy=QueueFullPolicy.BLOCK) as client:
            taken = 0
            running = True

            async def ticker() -> None:
                while running:
                    began = time.perf_counter()
                    await asyncio.sleep(0.001)
                    lateness.append(time.perf_counter() - began - 0.001)

            ticks = asyncio.ensure_future(ticker())
            async for _ in client.messages(1):
                taken += 1
                if taken == count:
                    break
            running = False
            await ticks
        return lateness, taken

    try:
        return asyncio.run(run())
    finally:
        process.kill()
        process.wait()


TARGETS: Dict[str, Tuple[str, Callable[[int, int], float]]] = {
    "read": ("frames", by_read),
    "messages": ("frames", by_messages),
    "asyncio": ("frames", by_asyncio),
    "callback": ("frames", by_callback),
    "pyzmq": ("zmq", by_pyzmq),
    "zmq-asyncio": ("zmq", by_zmq_asyncio),
}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=300000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="16,100,1000")
    parser.add_argument("--targets", default=",".join(TARGETS))
    parser.add_argument("--lag", type=int, default=0)
    parser.add_argument("--lag-seconds", type=float, default=3.0)
    options = parser.parse_args()
    if options.lag:
        for run in range(options.runs):
            lateness, taken = loop_lag(options.lag, options.lag_seconds)
            lateness.sort()
            p50, p99 = (lateness[int(len(lateness) * q)] * 1000 for q in (0.5, 0.99))
            print(
                f"lag at {options.lag} msgs/s, run {run + 1}: {taken} messages, {len(lateness)} ticks, "
                f"p50 {p50:.3f} ms, p99 {p99:.3f} ms, max {lateness[-1] * 1000:.3f} ms",
                flush=True,
            )
        return 0
    names = options.targets.split(",")
    print(f"python {sys.version.split()[0]}, {options.count} messages per run, median of {options.runs} runs")
    print("size  target    messages/s  (min .. max)      ratio to pyzmq (min .. max)")
    for size in (int(size) for size in options.sizes.split(",")):
        rates: Dict[str, List[float]] = {name: [] for name in names}
        ratios: Dict[str, List[float]] = {name: [] for name in names}
        for repetition in range(options.runs):
            order = names[repetition % len(names) :] + names[: repetition % len(names)]
            this_run: Dict[str, float] = {}
            for name in order:
                mode, measure = TARGETS[name]
                process, port = start_sender(mode, size, options.count)
                try:
                    this_run[name] = measure(port, options.count)
                finally:
                    process.kill()
                    process.wait()
            for name in names:
                rates[name].append(this_run[name])
                if "pyzmq" in this_run:
                    ratios[name].append(this_run[name] / this_run["pyzmq"])
        for name in names:
            line = f"{size:4}  {name:11}  {statistics.median(rates[name]):10.0f}  ({min(rates[name]):.0f} .. {max(rates[name]):.0f})"
            if ratios[name]:
                line += f"  {statistics.median(ratios[name]):5.2f} ({min(ratios[name]):.2f} .. {max(ratios[name]):.2f})"
            print(line, flush=True)
        if "asyncio" in names and "zmq-asyncio" in names:
            paired = [a / z for a, z in zip(rates["asyncio"], rates["zmq-asyncio"])]
            print(
                f"{size:4}  asyncio / zmq-asyncio  {statistics.median(paired):5.2f} ({min(paired):.2f} .. {max(paired):.2f})",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
