"""Ctrl-C in a program that reads: run by test_interrupts.py as its own process.

    python interrupt_worker.py latency STATE HOW PORT
    python interrupt_worker.py stream POLICY HOW PORT INTERRUPTS
    python interrupt_worker.py edges KIND PORT TRIALS SECONDS
    python interrupt_worker.py restart PORT COUNT

A helper thread sends SIGINT to the main thread (signal.pthread_kill) while
the main thread reads with read() or messages(); the main thread catches each
KeyboardInterrupt and reads on. The result is one line of JSON on stdout.

The interrupts are meant for the code under test, not for this program's own
set-up and bookkeeping: the SIGINT handler raises KeyboardInterrupt only while
the main thread has opened the gate (inside the try block around the reads),
and a signal that finds it shut is counted as missed and sent again.

edges: TRIALS interrupts (at most SECONDS) from a one-shot timer
(setitimer) at random microsecond offsets into one of the client's calls;
KIND is calls (stats, last_error and read with timeout 0 on a streaming
endpoint, then close()), first-read (the first read of a new client, then a
second one) or close (close() of a started client, then close() again);
reports what went wrong, the threads left over and the queues left mapped (a
client that was never destroyed keeps its queue).

latency: one interrupt while the endpoint is in STATE (idle, refused,
connecting, streaming); reports the seconds from the signal to the exception
and how long close() took.

restart: a stop and a start again with a batch of COUNT - 1 messages held,
for each point after the library's start has returned where the interpreter
could raise an interrupt (after a call, at a function's entry, at a loop's
jump), one run with a KeyboardInterrupt at that point, until start() returns
before it; reports for each what the start counted and the next read.

stream: INTERRUPTS interrupts at random points of the sample server's
numbered stream under POLICY (block or drop), then a stop, the rest of the
messages and close(); reports the duplicates and gaps in what was received
and the library's counts.
"""

from __future__ import annotations

import dis
import faulthandler
import functools
import json
import os
import random
import signal
import socket
import sys
import threading
import time
import types
from typing import Any, Callable, Dict, Iterator, List, Tuple

from ovra_tcp_client import Client, Endpoint, InvalidArgument, QueueFullPolicy, Stopped, _native

TOKEN = b"test-token"
MAIN = threading.main_thread().ident


def source(client: Client, how: str) -> Iterator[bytes]:
    """Messages of endpoint 1; read() through a C-level caller, so that this frame has no
    interruption point between read() returning and the loop storing the message."""
    if how == "messages":
        return client.messages(1)
    return iter(functools.partial(client.read, 1), None)


class Gate:
    """Raises KeyboardInterrupt for a signal only while open; a signal that finds it shut is counted in missed.

    open is set by the main thread (a plain store, inside its try block) and
    cleared by the handler as it raises; missed is written by the handler.
    """

    def __init__(self, signum: int) -> None:
        self.open = False
        self.missed = 0
        signal.signal(signum, self.handle)

    def handle(self, _signum: int, _frame: object) -> None:
        if self.open:
            self.open = False
            raise KeyboardInterrupt
        self.missed += 1


GATE = Gate(signal.SIGINT)


def interrupt() -> float:
    sent = time.monotonic()
    signal.pthread_kill(MAIN, signal.SIGINT)  # type: ignore[arg-type]
    return sent


def interrupt_until_caught(caught: threading.Event, sent_at: List[float], limit: float = 10.0) -> bool:
    """Send SIGINT until the main thread catches one (caught set), each send's time in sent_at[0]; False on a time-out."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        missed = GATE.missed
        sent_at[0] = interrupt()
        while GATE.missed == missed and time.monotonic() < end:
            if caught.wait(0.005):
                return True
        time.sleep(0.001)
    return False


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
        # A reader slowed by a loaded machine holds the stream back instead
        # of ending the connection (the default policy's reconnect would add
        # a disconnect to the states seen).
        queue_full_policy=QueueFullPolicy.BLOCK,
        on_state=lambda *event: states.append(event),
    )
    client.start()
    sent = [0.0]
    acknowledged = threading.Event()

    def later() -> None:
        time.sleep(0.3)
        interrupt_until_caught(acknowledged, sent)

    threading.Thread(target=later).start()
    received = 0
    try:
        GATE.open = True
        for _ in source(client, how):
            received += 1
    except KeyboardInterrupt:
        caught = time.monotonic()
        acknowledged.set()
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
            if not interrupt_until_caught(acknowledged, sent_at):
                return

    thread = threading.Thread(target=interrupter)
    thread.start()
    caught = 0
    while True:
        try:
            GATE.open = True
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


def native_threads() -> int:
    """The process's threads, the library's included (which threading does not see)."""
    return len(os.listdir("/proc/self/task"))


# The queue of each client of the close trials: 256 MiB of address space
# (next to nothing resident), so that one client left undestroyed shows.
BIG_QUEUE = 262144
BIG_QUEUE_MIB = 256


def queues_mapped() -> int:
    """How many such queues the process maps: its writable mappings of 128 MiB or more, in units of one queue.

    Neighbouring queues merge into one mapping; the allocator's arenas (64 MiB)
    and thread stacks stay below the threshold.
    """
    total = 0
    with open("/proc/self/maps") as maps:
        for line in maps:
            span, permissions = line.split()[:2]
            begin, end = (int(number, 16) for number in span.split("-"))
            if permissions.startswith("rw") and end - begin >= 128 << 20:
                total += end - begin
    return total // ((BIG_QUEUE_MIB - 8) << 20)


def watchdog(seconds: float, what: str) -> threading.Timer:
    """Ends the process with status 3 if what takes longer than seconds (a hang, not a slow machine)."""

    def expire() -> None:
        faulthandler.dump_traceback(all_threads=True)  # where it hangs, on stderr
        print(json.dumps({"hung": what}), flush=True)
        os._exit(3)

    timer = threading.Timer(seconds, expire)
    timer.daemon = True
    timer.start()
    return timer


def edges(kind: str, port: int, trials: int, seconds: float) -> dict:
    """Interrupts at random offsets into the client's calls, from a one-shot timer."""
    alarm = Gate(signal.SIGALRM)
    whole = watchdog(2 * seconds + 60, f"the {kind} trials")
    randoms = random.Random(int(time.time() * 1000))
    endpoints = [Endpoint(1, "127.0.0.1", port, TOKEN)]
    problems: List[str] = []
    counts: Dict[str, int] = {"interrupted": 0, "completed": 0}
    threads_before = native_threads()
    streaming = Client(endpoints, queue_full_policy=QueueFullPolicy.DROP, queue_capacity_messages=256)
    streaming.start()

    def calls() -> Client:
        return streaming

    def fresh() -> Client:
        return Client(endpoints)

    def started() -> Client:
        client = Client(endpoints, queue_capacity_messages=BIG_QUEUE)
        client.start()
        return client

    def operate_calls(client: Client) -> None:
        client.stats(1)
        client.read(1, timeout=0)
        client.last_error  # noqa: B018 - a call of the library

    def operate_first_read(client: Client) -> None:
        try:
            client.read(1, timeout=0)
        except Stopped:
            pass  # never started

    def check_first_read(client: Client) -> None:
        try:
            client.read(1, timeout=0)
        except Stopped:
            pass
        except InvalidArgument as error:
            problems.append(f"second read: {error}")
        client.close()

    def check_close(client: Client) -> None:
        # An interrupt at close()'s very entry leaves the client open; any later one, a close() to finish.
        client.close()
        if not client.closed:
            problems.append("closed is False after close() returned")

    make: Callable[[], Client]
    operate: Callable[[Client], None]
    check: Callable[[Client], None]
    if kind == "calls":
        make, operate, check = calls, operate_calls, lambda client: None
    elif kind == "first-read":
        make, operate, check = fresh, operate_first_read, check_first_read
    else:
        make, operate, check = started, Client.close, check_close

    # The offsets span the call uninterrupted: calibrated on a few calls first.
    durations = []
    for _ in range(20):
        client = make()
        began = time.perf_counter()
        operate(client)
        durations.append(time.perf_counter() - began)
        check(client)
    span = max(2e-5, sorted(durations)[len(durations) // 2] * 1.5)
    queues_before = queues_mapped()
    end = time.monotonic() + seconds
    while counts["interrupted"] < trials and time.monotonic() < end:
        client = make()
        try:
            alarm.open = True
            signal.setitimer(signal.ITIMER_REAL, randoms.uniform(1e-6, span))
            operate(client)
            alarm.open = False
            counts["completed"] += 1
        except KeyboardInterrupt:
            counts["interrupted"] += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
        alarm.open = False
        check(client)
    streaming.close()
    # The library's threads of every client are gone once each was closed.
    deadline = time.monotonic() + 20
    while native_threads() > threads_before and time.monotonic() < deadline:
        time.sleep(0.01)
    whole.cancel()
    return dict(
        counts,
        problems=problems[:5],
        problem_count=len(problems),
        threads_left=native_threads() - threads_before,
        queues_left=queues_mapped() - queues_before,
        span_us=round(span * 1e6),
    )


# The instructions after which the interpreter looks for a pending signal.
CHECKED = {"CALL", "CALL_FUNCTION", "CALL_FUNCTION_EX", "CALL_KW", "CALL_METHOD", "JUMP_BACKWARD"}


def handler_at(code: object, offset: int) -> object:
    """Where an exception raised at the instruction at offset goes (None: out of the frame)."""
    parse = getattr(dis, "_parse_exception_table", None)
    if parse is None:  # before 3.11: no table, and the blocks' handlers are not compared
        return None
    for entry in parse(code):
        if entry.start <= offset < entry.end:
            return (entry.target, entry.depth, entry.lasti)
    return None


class Landing:
    """A trace that raises KeyboardInterrupt once, at the point-th place after start_returned where a signal
    handler could run: the instruction after a call or a loop's jump, or a function's first one (a trace
    cannot raise at the call itself, so places where the next instruction has another handler are left out).

    A signal that arrives while the library's start runs is raised at the first of them; the later ones
    stand for a signal that arrives just after.
    """

    def __init__(self, point: int, start_returned: List[bool], skip: object) -> None:
        self.point = point
        self.start_returned = start_returned
        self.skip = skip
        self.seen = 0
        self.raised = False
        self.where = ""
        self.last: Dict[object, Tuple[str, int]] = {}

    def call(self, frame: types.FrameType, _event: str, _arg: object) -> Any:
        if frame.f_code is self.skip:
            return None
        frame.f_trace_opcodes = True
        return self.step

    def step(self, frame: types.FrameType, event: str, _arg: object) -> Any:
        if event != "opcode":
            return self.step
        code, offset = frame.f_code, frame.f_lasti
        previous, previous_offset = self.last.get(frame, ("(entry)", offset))
        self.last[frame] = (dis.opname[code.co_code[offset]], offset)
        # The interpreter raises at the call itself: raising here instead is the same only where
        # both instructions have the same handler (not so between a with block's body and its exit).
        same = handler_at(code, previous_offset) == handler_at(code, offset)
        if self.start_returned[0] and not self.raised and same and (previous in CHECKED or previous == "(entry)"):
            self.seen += 1
            if self.seen == self.point:
                self.raised = True
                self.where = f"{frame.f_code.co_name}:{frame.f_lineno}@{frame.f_lasti} after {previous}"
                raise KeyboardInterrupt
        return self.step


def restart(port: int, count: int) -> dict:
    """An interrupt at each point after the library's start returned, one stop and start per point."""
    whole = watchdog(240, "the restart trials")
    library = _native.library
    original = library.ovra_client_start
    returned = [False]

    def mark(result: int, _function: object, _arguments: object) -> int:
        returned[0] = True
        return result

    # The library's start itself, through a pointer of its own that notes its return.
    noting = library._FuncPtr(("ovra_client_start", library))
    noting.restype, noting.argtypes, noting.errcheck = original.restype, original.argtypes, mark
    runs: List[dict] = []
    for point in range(1, 500):
        # A client of its own for each point: what one run leaves cannot blur the next.
        client = Client([Endpoint(1, "127.0.0.1", port, TOKEN)], queue_full_policy=QueueFullPolicy.BLOCK)
        client.start()
        deadline = time.monotonic() + 20
        while client.stats(1).frames_received < count and time.monotonic() < deadline:
            time.sleep(0.002)
        first = client.read(1, timeout=20)
        client.stop()
        held = client.stats(1)
        landing = Landing(point, returned, mark.__code__)
        returned[0] = False
        interrupted = False
        setattr(library, "ovra_client_start", noting)
        sys.settrace(landing.call)
        try:
            client.start()
        except KeyboardInterrupt:
            interrupted = True
        finally:
            sys.settrace(None)
            setattr(library, "ovra_client_start", original)
        stats = client.stats(1)
        # A slot lock left held would make this wait for ever: the watchdog reports it.
        reading = watchdog(25, f"the read after an interrupt at {landing.where}")
        again = client.read(1, timeout=20)
        reading.cancel()
        runs.append(
            {
                "point": point,
                "where": landing.where,
                "landed": landing.raised,
                "interrupted": interrupted,
                "first": int(first.split(b" ")[1]) if first else None,
                "dropped": stats.messages_dropped - held.messages_dropped,
                "delivered": stats.messages_delivered - held.messages_delivered,
                "next": int(again.split(b" ")[1]) if again else None,
            }
        )
        print(json.dumps(runs[-1]), file=sys.stderr, flush=True)
        client.close()
        if not landing.raised:
            break
    whole.cancel()
    return {"runs": runs}


def main() -> None:
    mode = sys.argv[1]
    if mode == "latency":
        result = latency(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif mode == "restart":
        result = restart(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "edges":
        result = edges(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    else:
        result = stream(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
