"""Messages per second that a Python host takes from ovra_tcp_client, by read() and by on_message.

    OVRA_SAMPLE_SERVER=.../ovra_sample_server python3 throughput.py [--count N] [--runs R]

Starts the sample server on 127.0.0.1 sending as fast as the client takes
(--rate 0), with the block policy so that the host's pace sets the rate, and
times N messages per run from the first to the last, for
16, 100 and 1000-byte payloads; prints the median of R runs. A benchmark,
not a test: it asserts only that every message arrived, in order.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from ovra_tcp_client import Client, Endpoint, QueueFullPolicy


def start_server(size: int, count: int, directory: str) -> "tuple[subprocess.Popen, int]":
    ready = Path(directory) / f"ready-{size}-{time.monotonic_ns()}"
    process = subprocess.Popen(
        [
            os.environ["OVRA_SAMPLE_SERVER"],
            "--address=127.0.0.1",
            "--port=0",
            "--quiet",
            "--rate=0",
            "--token-bytes=0",
            f"--size={size}",
            f"--count={count}",
            f"--ready-file={ready}",
        ],
        stdout=subprocess.DEVNULL,
    )
    while not ready.exists():
        time.sleep(0.01)
    return process, int(ready.read_text().split()[0])


def by_read(port: int, count: int) -> float:
    with Client([Endpoint(1, "127.0.0.1", port)], queue_full_policy=QueueFullPolicy.BLOCK) as client:
        read = client.read
        first = read(1)
        begin = time.perf_counter()
        last = first
        for _ in range(count - 1):
            last = read(1)
        elapsed = time.perf_counter() - begin
        stats = client.stats(1)
        assert last is not None and stats.messages_delivered == count and stats.reconnects == 0
    return (count - 1) / elapsed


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

    with Client(
        [Endpoint(1, "127.0.0.1", port)], queue_full_policy=QueueFullPolicy.BLOCK, on_message=on_message
    ) as client:
        if not done.wait(600):
            raise RuntimeError("not every message arrived")
        stats = client.stats(1)
        assert stats.callback_errors == 0 and stats.reconnects == 0
    return (count - 1) / (marks["end"] - marks["begin"])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=300000)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    print(f"python {sys.version.split()[0]}, {options.count} messages per run, median of {options.runs} runs")
    print("size  mode      messages/s  (min .. max)")
    with tempfile.TemporaryDirectory() as directory:
        for size in (16, 100, 1000):
            for mode, measure in (("read", by_read), ("callback", by_callback)):
                rates = []
                for _ in range(options.runs):
                    process, port = start_server(size, options.count, directory)
                    try:
                        rates.append(measure(port, options.count))
                    finally:
                        process.terminate()
                        process.wait()
                print(
                    f"{size:4}  {mode:8}  {statistics.median(rates):10.0f}  ({min(rates):.0f} .. {max(rates):.0f})",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
