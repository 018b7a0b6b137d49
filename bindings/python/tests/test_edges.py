"""The client at its edges: copies and pickles refused, a forked child refused, secrets kept out of repr,
a ResourceWarning for a client left open, and a delivered count that never goes down."""

from __future__ import annotations

import copy
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import TOKEN, bound

from ovra_tcp_client import Client, Endpoint, QueueFullPolicy
from ovra_tcp_client import asyncio as ovra_asyncio


def run_program(source: str, *options: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=bound(60),
    )


@pytest.mark.parametrize("kind", [Client, ovra_asyncio.Client])
@pytest.mark.parametrize(
    "operation, text",
    [
        (copy.copy, "cannot be copied"),
        (copy.deepcopy, "cannot be copied"),
        (pickle.dumps, "cannot be pickled"),
        (lambda client: pickle.dumps(client, protocol=0), "cannot be pickled"),
    ],
)
def test_a_client_cannot_be_copied_or_pickled(closed_port, kind, operation, text):
    client = kind([Endpoint(1, "127.0.0.1", closed_port)])
    try:
        with pytest.raises(TypeError, match=text):
            operation(client)
    finally:
        inner = client if isinstance(client, Client) else client._client
        inner.close()


def test_repr_shows_the_tokens_length_only_and_the_clients_state(closed_port):
    secret = b"very-secret-token"
    endpoint = Endpoint(1, "127.0.0.1", closed_port, secret)
    assert repr(endpoint) == f"Endpoint(client_id=1, host='127.0.0.1', port={closed_port}, token=<17 bytes>)"
    assert str(endpoint) == repr(endpoint)
    assert "token=<str>" in repr(Endpoint(1, "h", 9, "text"))  # type: ignore[arg-type]
    client = Client([endpoint, Endpoint(5, "127.0.0.1", closed_port)])
    assert repr(client) == "<ovra_tcp_client.Client endpoints=(1, 5) open>"
    client.close()
    assert repr(client) == "<ovra_tcp_client.Client endpoints=(1, 5) closed>"
    assert repr(ovra_asyncio.Client([endpoint])).startswith("<ovra_tcp_client.asyncio.Client endpoints=(1,) open>")


def test_an_unclosed_client_gives_a_resource_warning_and_a_closed_one_none(closed_port):
    source = f"""
        from ovra_tcp_client import Client, Endpoint
        closed = Client([Endpoint(1, "127.0.0.1", {closed_port})])
        closed.close()
        left = Client([Endpoint(2, "127.0.0.1", {closed_port})])
        left.start()
        print("done")
    """
    run = run_program(source, "-X", "dev")
    assert run.returncode == 0 and run.stdout.strip() == "done", run.stderr
    warnings = [line for line in run.stderr.splitlines() if "ResourceWarning: unclosed" in line]
    assert len(warnings) == 1, run.stderr
    assert "unclosed <ovra_tcp_client.Client endpoints=(2,) open>" in warnings[0], run.stderr


def test_a_forked_child_cannot_use_the_client_and_leaves_the_parents_alone(sample_server):
    port = sample_server("--rate=2000", "--size=32")
    source = f"""
        import os, sys
        from ovra_tcp_client import Client, Endpoint, InvalidState
        client = Client([Endpoint(1, "127.0.0.1", {port}, {TOKEN!r})], on_state=lambda *event: None)
        client.start()
        assert client.read(1, timeout=10) is not None
        pid = os.fork()
        if pid == 0:
            failures = []
            calls = [
                ("read", lambda: client.read(1, timeout=0)),
                ("messages", lambda: next(client.messages(1))),
                ("stats", lambda: client.stats(1)),
                ("last_error", lambda: client.last_error),
                ("start", client.start),
                ("stop", client.stop),
                ("close", client.close),
            ]
            for name, call in calls:
                try:
                    call()
                    failures.append(name + " returned")
                except InvalidState as error:
                    if "used after fork" not in str(error):
                        failures.append(name + ": " + str(error))
                except BaseException as error:
                    failures.append(name + ": " + repr(error))
            print("child", failures, repr(client), flush=True)
            sys.exit(0)  # a normal exit: the exit handlers run
        _, status = os.waitpid(pid, 0)
        print("status", status, flush=True)
        received = sum(1 for _ in range(200) if client.read(1, timeout=10) is not None)
        client.close()
        print("parent", received)
    """
    run = run_program(source)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines == [
        "child [] <ovra_tcp_client.Client endpoints=(1,) unusable after fork>",
        "status 0",
        "parent 200",
    ], run.stdout + run.stderr


def test_the_delivered_count_never_goes_down_while_another_thread_reads(sample_server):
    port = sample_server("--rate=0", "--size=16")
    with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], queue_full_policy=QueueFullPolicy.BLOCK) as client:
        done = threading.Event()

        def read() -> None:
            while not done.is_set():
                client.read(1, timeout=0.1)

        reader = threading.Thread(target=read)
        reader.start()
        figures = []
        try:
            deadline = time.monotonic() + bound(5)
            while len(figures) < 12000 and time.monotonic() < deadline:
                stats = client.stats(1)
                figures.append((stats.messages_delivered, stats.queue_depth_messages))
        finally:
            done.set()
            reader.join()
    delivered = [figure[0] for figure in figures]
    decreases = [(a, b) for a, b in zip(delivered, delivered[1:]) if b < a]
    assert decreases == [] and delivered[-1] > 0, decreases[:5]
    assert min(depth for _, depth in figures) >= 0
