"""Ctrl-C in a program that reads: run by test_interrupts.py as its own process.

    python interrupt_worker.py latency STATE HOW PORT
    python interrupt_worker.py stream POLICY HOW PORT INTERRUPTS

A helper thread sends SIGINT to the main thread (signal.pthread_kill) while
the main thread reads with read() or messages(); the main thread catches each
KeyboardInterrupt and reads on. The result is one line of JSON on stdout.

latency: one interrupt while the endpoint is in STATE (idle, refused,
connecting, streaming); reports the seconds from the signal to the exception
and how long close() took.

stream: INTERRUPTS interrupts at random points of the sample server's
numbered stream under POLICY (block or drop), then a stop, the rest of the
messages and close(); reports the duplicates and gaps in what was received
and the library's counts.
"""

from __future__ import annotations

import functools
import json
import random
import signal
import socket
import sys
import threading
import time
from typing import Iterator, List

from ovra_tcp_client import Client, Endpoint, QueueFullPolicy

TOKEN = b"test-token"
MAIN = threading.main_thread().ident


def source(client: Client, how: str) -> Iterator[bytes]:
    """Messages of endpoint 1; read() through a C-level caller, so that this frame has no
    interruption point between read() returning and the loop storing the message."""
    if how == "messages":
        return client.messages(1)
    return iter(functools.partial(client.read, 1), None)


def interrupt() -> float:
    sent = time.monotonic()
    signal.pthread_kill(MAIN, signal.SIGINT)  # type: ignore[arg-type]
    return sent


def hold_idle(port_out: List[int]) -> socket.socket:
    """A server that accepts and never sends."""
    listener = socket.create_server(("127.0.0.1", 0))
    port_out.append(listener.getsockname()[1])
    held: List[socket.socket] = []

    def serve() -> None:
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=serve, daemon=True).start()
    return listener


def hold_connecting(port_out: List[int]) -> List[socket.socket]:
    """A listener whose accept queue is full, so that a connect to it waits for its time limit."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(2):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.settimeout(0.5)
        try:
            filler.connect(("127.0.0.1", port))
        except OSError:
            pass
        fillers.append(filler)
    port_out.append(port)
    return [listener] + fillers


def latency(state: str, how: str, port: int) -> dict:
    keep: object = None
    ports: List[int] = []
    if state == "idle":
        keep = hold_idle(ports)
        port = ports[0]
    elif state == "connecting":
        keep = hold_connecting(ports)
        port = ports[0]
    states: List[tuple] = []
    client = Client(
        [Endpoint(1, "127.0.0.1", port, TOKEN)],
        connect_timeout_ms=30000,
        reconnect_initial_delay_ms=10,
        on_state=lambda *event: states.append(event),
    )
    client.start()
    sent = [0.0]

    def later() -> None:
        time.sleep(0.3)
        sent[0] = interrupt()

    threading.Thread(target=later).start()
    received = 0
    try:
        for _ in source(client, how):
            received += 1
    except KeyboardInterrupt:
        caught = time.monotonic()
    seen = sorted({int(event[1]) for event in states})
    stats = client.stats(1)
    began = time.monotonic()
    client.close()
    closed = time.monotonic() - began
    del keep
    return {
        "seconds": caught - sent[0],
        "close_seconds": closed,
        "received": received,
        "states": seen,
        "connected": stats.connected,
    }


def stream(policy: str, how: str, port: int, interrupts: int) -> dict:
    settings = dict(queue_full_policy=QueueFullPolicy.BLOCK)
    if policy == "drop":
        settings = dict(queue_full_policy=QueueFullPolicy.DROP, queue_capacity_messages=64)
    client = Client([Endpoint(1, "127.0.0.1", port, TOKEN)], **settings)  # type: ignore[arg-type]
    client.start()
    got: List[bytes] = []
    append = got.append
    acknowledged = threading.Event()
    finished = threading.Event()
    latencies: List[float] = []
    sent_at = [0.0]
    random_points = random.Random(int(time.time() * 1000))

    def interrupter() -> None:
        for number in range(interrupts + 1):
            time.sleep(random_points.uniform(0.0005, 0.012))
            if number == interrupts:
                finished.set()
            acknowledged.clear()
            sent_at[0] = interrupt()
            if not acknowledged.wait(10):
                return

    thread = threading.Thread(target=interrupter)
    thread.start()
    caught = 0
    while True:
        try:
            for message in source(client, how):
                append(message)
                # A reader slower than the server: the batches are full and an
                # interrupt often finds one partly handed out.
                sum(range(3000))
        except KeyboardInterrupt:
            latencies.append(time.monotonic() - sent_at[0])
            caught += 1
            if finished.is_set():
                acknowledged.set()
                break
            acknowledged.set()
    thread.join()
    client.stop()
    for message in client.messages(1):
        append(message)
    stats = client.stats(1)
    began = time.monotonic()
    client.close()
    closed = time.monotonic() - began
    numbers = [int(message.split(b" ")[1]) for message in got]
    duplicates = [b for a, b in zip(numbers, numbers[1:]) if b <= a]
    gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b > a + 1]
    return {
        "caught": caught,
        "received": len(numbers),
        "first": numbers[0] if numbers else None,
        "duplicates": duplicates[:5],
        "gaps": gaps[:5],
        "gap_count": len(gaps),
        "delivered": stats.messages_delivered,
        "dropped": stats.messages_dropped,
        "frames": stats.frames_received,
        "depth": stats.queue_depth_messages,
        "max_latency": max(latencies),
        "close_seconds": closed,
    }


def main() -> None:
    mode = sys.argv[1]
    if mode == "latency":
        result = latency(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        result = stream(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
