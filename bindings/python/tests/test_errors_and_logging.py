"""The exception classes, error_text, State and LogLevel in callbacks, logging and __version__."""

from __future__ import annotations

import logging
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import TOKEN, Recorder, bound, wait_until

import ovra_tcp_client
from ovra_tcp_client import (
    Client,
    Endpoint,
    InvalidArgument,
    InvalidArgumentType,
    InvalidState,
    LibraryError,
    LogLevel,
    OutOfMemory,
    OvraError,
    ReentrantCall,
    State,
    Stopped,
    WrongDeliveryMode,
    error_text,
)
from ovra_tcp_client._errors import error_for

REPOSITORY = Path(__file__).resolve().parents[3]
GUIDE = REPOSITORY / "docs" / "guide.md"


@pytest.mark.parametrize(
    "code, cls, also",
    [
        (3, Stopped, None),
        (-1, InvalidArgument, ValueError),
        (-2, InvalidState, None),
        (-3, OutOfMemory, MemoryError),
        (-4, LibraryError, None),
        (-5, WrongDeliveryMode, None),
        (-6, ReentrantCall, None),
    ],
)
def test_every_failure_code_has_its_class(code, cls, also):
    error = error_for(code)
    assert type(error) is cls and isinstance(error, OvraError)
    assert (error.code, error.text) == (code, ovra_tcp_client.result_string(code))
    if also is not None:
        assert isinstance(error, also)
    assert type(error_for(-9)) is OvraError and error_for(-9).code == -9


@pytest.mark.skipif(not GUIDE.exists(), reason="only in a source tree")
def test_error_text_gives_the_guides_name_and_meaning_of_every_socket_and_resolver_code():
    rows = re.findall(r"^\| (\d+) \| (WSA\w*) \| [^|]* \| (.*) \|$", GUIDE.read_text(), re.M)
    assert len(rows) > 40
    for code, name, meaning in rows:
        assert error_text(int(code)) == f"{name} ({code}): {meaning.replace('`', '')}"


def test_error_text_of_result_codes_refused_zero_and_others():
    refused = error_text(10061)
    assert "WSAECONNREFUSED" in refused and "refused" in refused
    assert error_text(11001).startswith("WSAHOST_NOT_FOUND (11001): ")
    assert error_text(0).startswith("0: not a failure")
    assert error_text(-5) == "wrong delivery mode (-5)"
    assert error_text(-8) == "queue full (-8)"
    assert error_text(3) == "stopped (3)"
    assert error_text(12345) == "unknown code 12345"
    with pytest.raises(InvalidArgumentType, match="code must be an int"):
        error_text("10061")  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "error",
    [
        error_for(3),
        error_for(-1, "invalid argument: port of endpoints[0] must be in 1..65535, not 0"),
        InvalidArgumentType("invalid argument: endpoint_id must be an int, not str"),
        error_for(-2),
        error_for(-3),
        error_for(-4, "detail"),
        error_for(-5),
        error_for(-6),
        error_for(-9),
        OvraError(-9, "a text of its own"),
    ],
)
def test_exceptions_survive_pickling(error):
    error.note = "added by the host"
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert (copy.code, copy.text, str(copy), copy.note) == (error.code, error.text, str(error), error.note)


def test_reads_raise_the_class_of_their_failure(closed_port):
    client = Client([Endpoint(1, "127.0.0.1", closed_port)])
    with pytest.raises(Stopped):
        client.read(1)  # never started
    with pytest.raises(Stopped):
        client.read(1, float("inf"))  # no limit, as None
    for timeout in (-1, float("nan")):
        with pytest.raises(InvalidArgument, match="timeout") as refused:
            client.read(1, timeout=timeout)
        assert not isinstance(refused.value, TypeError)
    for timeout in ("1", True):
        with pytest.raises(InvalidArgumentType, match="timeout"):
            client.read(1, timeout=timeout)  # type: ignore[arg-type]
    for wrong in ("1", [1], 1.0, None, True):
        with pytest.raises(InvalidArgumentType, match="endpoint_id must be an int"):
            client.read(wrong)  # type: ignore[arg-type]
        with pytest.raises(InvalidArgumentType, match="endpoint_id must be an int"):
            client.stats(wrong)  # type: ignore[arg-type]
    for call in (client.read, client.stats, client.messages):
        with pytest.raises(InvalidArgument, match="no endpoint has the id 9; endpoint_id must be one of 1"):
            call(9)
    client.close()
    for call in (lambda: client.read(1), lambda: list(client.messages(1)), lambda: client.stats(1), client.start):
        with pytest.raises(InvalidState):
            call()
    with pytest.raises(WrongDeliveryMode):
        Client([Endpoint(1, "127.0.0.1", closed_port)], on_message=lambda *_: None).read(1)


def test_log_lines_go_to_logging_without_on_log(closed_port, caplog):
    caplog.set_level(logging.INFO, logger="ovra_tcp_client")
    with Client([Endpoint(3, "127.0.0.1", closed_port)], reconnect_initial_delay_ms=10):

        def seen():
            return [(r.levelno, r.endpoint_id, r.getMessage()) for r in caplog.records if r.name == "ovra_tcp_client"]

        assert wait_until(lambda: any(level == logging.WARNING for level, _, _ in seen()))
    records = seen()
    assert (logging.INFO, 3, f"endpoint 3: connecting to 127.0.0.1:{closed_port}") in records
    assert (logging.WARNING, 3, "endpoint 3: connect failed, socket_error=10061") in records
    handlers = logging.getLogger("ovra_tcp_client").handlers
    assert any(isinstance(handler, logging.NullHandler) for handler in handlers)


def test_on_log_and_on_state_receive_the_enum_members_and_replace_logging(closed_port, caplog):
    caplog.set_level(logging.INFO, logger="ovra_tcp_client")
    lines, states = Recorder(), Recorder()
    with Client([Endpoint(3, "127.0.0.1", closed_port)], on_log=lines, on_state=states):
        assert wait_until(lambda: (3, State.DISCONNECTED, 10061) in states.snapshot())
        assert wait_until(lambda: (3, LogLevel.WARNING, "connect failed, socket_error=10061") in lines.snapshot())
    assert all(type(level) is LogLevel for _, level, _ in lines.snapshot())
    assert all(type(state) is State for _, state, _ in states.snapshot())
    assert not [record for record in caplog.records if record.name == "ovra_tcp_client"]


def test_version_is_the_release_version():
    header = REPOSITORY / "include" / "ovra_tcp_client_version.h"
    if header.exists():
        text = header.read_text()
        parts = [re.search(rf"VERSION_{part} (\d+)", text).group(1) for part in ("MAJOR", "MINOR", "PATCH")]
        assert ovra_tcp_client.__version__ == ".".join(parts)
    assert re.fullmatch(r"\d+\.\d+\.\d+", ovra_tcp_client.__version__)


def test_without_the_batch_helper_reads_are_the_same(sample_server):
    port = sample_server("--rate=0", "--count=500", "--size=40")
    program = (
        "from ovra_tcp_client import Client, Endpoint, _native\n"
        "assert _native.batch_helper is None\n"
        f"with Client([Endpoint(1, '127.0.0.1', {port}, {TOKEN!r})]) as client:\n"
        "    numbers = [int(client.read(1, timeout=10).split()[1]) for _ in range(250)]\n"
        "    for data in client.messages(1):\n"
        "        numbers.append(int(data.split()[1]))\n"
        "        if len(numbers) == 500:\n"
        "            break\n"
        "print(numbers == list(range(1, 501)))\n"
    )
    environment = dict(os.environ, OVRA_BATCH_RELAY_LIBRARY=os.devnull + ".absent")
    run = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, env=environment, timeout=bound(60)
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True"
