"""Fixtures for the tests: the sample server on 127.0.0.1 and generous time bounds.

OVRA_SAMPLE_SERVER names the ovra_sample_server program; OVRA_TEST_TIME_SCALE
stretches every bound for slow machines.
"""

from __future__ import annotations

import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Tuple

import pytest

TIME_SCALE = float(os.environ.get("OVRA_TEST_TIME_SCALE", "1") or "1")
TOKEN = b"test-token"


def bound(seconds: float) -> float:
    """A time limit stretched by OVRA_TEST_TIME_SCALE."""
    return seconds * TIME_SCALE


def wait_until(condition: Callable[[], bool], seconds: float = 10.0) -> bool:
    deadline = time.monotonic() + bound(seconds)
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.005)
    return condition()


def message_number(message: bytes) -> int:
    """n of a sample-server message "message <n> port <port> ..."."""
    words = message.split(b" ")
    assert words[0] == b"message", message
    return int(words[1])


@pytest.fixture
def sample_server() -> Iterator[Callable[..., int]]:
    """Starts ovra_sample_server on a free port of 127.0.0.1 with the given options; returns the port."""
    program = os.environ.get("OVRA_SAMPLE_SERVER")
    if not program:
        pytest.fail("OVRA_SAMPLE_SERVER must name the ovra_sample_server program")
    processes: List[subprocess.Popen] = []
    with tempfile.TemporaryDirectory() as directory:

        def start(*options: str) -> int:
            ready = Path(directory) / f"ready{len(processes)}"
            assert program is not None
            process = subprocess.Popen(
                [program, "--address", "127.0.0.1", "--port", "0", "--quiet", "--ready-file", str(ready)]
                + [f"--token-bytes={len(TOKEN)}"]
                + list(options),
                stdout=subprocess.DEVNULL,
            )
            processes.append(process)
            assert wait_until(ready.exists), "the sample server did not become ready"
            return int(ready.read_text().split()[0])

        yield start
        for process in processes:
            process.terminate()
            try:
                process.wait(timeout=bound(10))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def closed_port() -> int:
    """A port of 127.0.0.1 that was just listening and is now closed: connecting is refused."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    listener.close()
    return port


class Recorder:
    """Collects callback arguments from the library's threads."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.items: List[Tuple] = []

    def __call__(self, *arguments) -> None:
        with self.lock:
            self.items.append(arguments)

    def snapshot(self) -> List[Tuple]:
        with self.lock:
            return list(self.items)
