"""Wrong configurations, a refused port, callbacks that raise, reentrant calls and stopping under a blocked reader."""

from __future__ import annotations

import socket
import struct
import sys
import threading
import time

import pytest
from conftest import TOKEN, Recorder, bound, wait_until

from ovra_tcp_client import (
    MESSAGE_CALLBACK_THREW,
    Client,
    Endpoint,
    InvalidArgument,
    InvalidArgumentType,
    OvraError,
    Result,
    State,
)

WSAECONNREFUSED = 10061

GOOD = Endpoint(1, "127.0.0.1", 9, TOKEN)


@pytest.mark.parametrize(
    "endpoints, settings, named",
    [
        ([], {}, "endpoints must hold 1..3 Endpoint, not 0"),
        ([Endpoint(i, "127.0.0.1", 9) for i in range(4)], {}, "endpoints must hold 1..3 Endpoint, not 4"),
        ([GOOD, Endpoint(1, "127.0.0.1", 10)], {}, "client_id of endpoints[1] is 1, as in endpoints[0]"),
        ([Endpoint(1, "127.0.0.1", 0)], {}, "port of endpoints[0] must be in 1..65535, not 0"),
        ([Endpoint(1, "127.0.0.1", 65536)], {}, "port of endpoints[0] must be in 1..65535, not 65536"),
        ([Endpoint(1, "", 9)], {}, "host of endpoints[0] must be 1..255 bytes in UTF-8, not 0"),
        ([Endpoint(1, "h" * 256, 9)], {}, "host of endpoints[0] must be 1..255 bytes in UTF-8, not 256"),
        ([Endpoint(1, "127.0.0.1\0evil", 9)], {}, "host of endpoints[0] contains a NUL"),
        ([Endpoint(-1, "127.0.0.1", 9)], {}, "client_id of endpoints[0] must be in 0..4294967295, not -1"),
        ([Endpoint(1, "127.0.0.1", 9, bytes(1048577))], {}, "token of endpoints[0] must be 0..1048576 bytes, not 1048577"),
        ([GOOD], {"queue_capacity_messages": 0}, "queue_capacity_messages must be in 1..1048576, not 0"),
        ([GOOD], {"queue_capacity_messages": 2**32 + 16}, "queue_capacity_messages must be in 1..1048576"),
        ([GOOD], {"queue_full_policy": 99}, "queue_full_policy must be in 0..2, not 99"),
        ([GOOD], {"receive_chunk_bytes": 4095}, "receive_chunk_bytes must be in 4096..4194304, not 4095"),
        ([GOOD], {"socket_receive_buffer_bytes": 2**31}, "socket_receive_buffer_bytes must be in 1..2147483647"),
        ([GOOD], {"connect_timeout_ms": 0}, "connect_timeout_ms must be in 1..2147483647, not 0"),
        ([GOOD], {"stable_connection_ms": 2**31}, "stable_connection_ms must be in 0..2147483647"),
        ([GOOD], {"keepalive_time_ms": 86400001}, "keepalive_time_ms must be in 1..86400000, not 86400001"),
        ([GOOD], {"keepalive_probe_count": 256}, "keepalive_probe_count must be in 1..255, not 256"),
        # Against the other setting, or its default (100 ms) when that one is not given.
        ([GOOD], {"reconnect_max_delay_ms": 99}, "reconnect_max_delay_ms must be in 100..2147483647"),
        (
            [GOOD],
            {"reconnect_initial_delay_ms": 500, "reconnect_max_delay_ms": 499},
            "reconnect_max_delay_ms must be in 500..2147483647",
        ),
    ],
)
def test_refused_values_name_the_argument_and_its_range(endpoints, settings, named):
    with pytest.raises(InvalidArgument) as error:
        Client(endpoints, **settings)
    assert isinstance(error.value, ValueError) and not isinstance(error.value, TypeError)
    assert error.value.code == Result.INVALID_ARGUMENT
    assert named in error.value.text, error.value.text


@pytest.mark.parametrize(
    "endpoints, settings, named",
    [
        ([GOOD], {"poll_interval_ms": "50"}, "poll_interval_ms must be an int, not str"),
        ([GOOD], {"connect_timeout_ms": 1.5}, "connect_timeout_ms must be an int, not float"),
        ([GOOD], {"queue_full_policy": True}, "queue_full_policy must be an int, not bool"),
        ([Endpoint(1, "127.0.0.1", True)], {}, "port of endpoints[0] must be an int, not bool"),  # type: ignore[arg-type]
        ([Endpoint(1, "127.0.0.1", 9, "token")], {}, "token of endpoints[0] must be bytes, not str"),  # type: ignore[arg-type]
        ([Endpoint(1, b"127.0.0.1", 9)], {}, "host of endpoints[0] must be a str, not bytes"),  # type: ignore[arg-type]
        ([("127.0.0.1", 9)], {}, "endpoints[0] must be an Endpoint, not tuple"),
        ("127.0.0.1", {}, "endpoints must be a sequence of Endpoint, not str"),
        ([GOOD], {"on_state": 5}, "on_state must be callable or None, not int"),
    ],
)
def test_wrong_types_raise_type_error(endpoints, settings, named):
    with pytest.raises(InvalidArgumentType) as error:
        Client(endpoints, **settings)
    assert isinstance(error.value, TypeError) and isinstance(error.value, InvalidArgument)
    assert error.value.code == Result.INVALID_ARGUMENT
    assert named in error.value.text, error.value.text


def test_the_values_at_the_ends_of_each_range_are_accepted():
    lowest = dict(
        queue_capacity_messages=1, queue_full_policy=0, receive_chunk_bytes=4096, socket_receive_buffer_bytes=1,
        connect_timeout_ms=1, token_send_timeout_ms=1, poll_interval_ms=1, reconnect_initial_delay_ms=1,
        reconnect_max_delay_ms=1, stable_connection_ms=0, keepalive_time_ms=1, keepalive_interval_ms=1,
        keepalive_probe_count=1,
    )
    highest = dict(
        queue_capacity_messages=1048576, queue_full_policy=2, receive_chunk_bytes=4194304,
        socket_receive_buffer_bytes=2**31 - 1, connect_timeout_ms=2**31 - 1, token_send_timeout_ms=2**31 - 1,
        poll_interval_ms=2**31 - 1, reconnect_initial_delay_ms=2**31 - 1, reconnect_max_delay_ms=2**31 - 1,
        stable_connection_ms=2**31 - 1, keepalive_time_ms=86400000, keepalive_interval_ms=86400000,
        keepalive_probe_count=255,
    )
    ends = [Endpoint(0, "h" * 255, 65535, bytes(1048576)), Endpoint(1, "127.0.0.1", 1), Endpoint(2, "x", 9)]
    for settings in (lowest, highest):
        Client(ends, **settings).close()  # type: ignore[arg-type]


def test_refused_port_reports_disconnected_with_the_socket_error(closed_port):
    states = Recorder()
    with Client([Endpoint(3, "127.0.0.1", closed_port, TOKEN)], on_state=states) as client:
        assert wait_until(lambda: (3, State.DISCONNECTED, WSAECONNREFUSED) in states.snapshot())
        stats = client.stats(3)
        assert stats.connected == 0 and stats.connect_attempts >= 1
        assert stats.last_error_code == WSAECONNREFUSED
    assert states.snapshot()[-1] == (3, State.STOPPED, 0)


@pytest.mark.parametrize("how", ["stop", "close"])
def test_stop_releases_readers_blocked_in_read(closed_port, how):
    client = Client([Endpoint(1, "127.0.0.1", closed_port)], reconnect_initial_delay_ms=10)
    client.start()
    outcomes = Recorder()

    def read_forever():
        try:
            outcomes("read", client.read(1))
        except OvraError as error:
            outcomes("read", error.code)

    def iterate():
        outcomes("iterator", list(client.messages(1)))

    readers = [threading.Thread(target=read_forever), threading.Thread(target=iterate)]
    for reader in readers:
        reader.start()
    time.sleep(0.2)
    assert not outcomes.snapshot(), "a reader returned before the stop"
    getattr(client, how)()
    for reader in readers:
        reader.join(bound(10))
        assert not reader.is_alive()
    assert sorted(outcomes.snapshot()) == [("iterator", []), ("read", Result.STOPPED)]
    client.close()


def test_callbacks_that_raise_are_counted_reported_and_delivery_goes_on(sample_server, monkeypatch):
    port = sample_server("--rate=0", "--count=20", "--size=16")
    reported = Recorder()
    monkeypatch.setattr(sys, "unraisablehook", lambda hook: reported(type(hook.exc_value), repr(hook.object)))

    def raise_always(*_arguments):
        raise SystemExit(3)

    seen = Recorder()

    def on_message(client_id, data):
        seen(client_id, data)
        raise ValueError("host bug") if len(seen.snapshot()) % 2 else KeyboardInterrupt

    with Client([Endpoint(5, "127.0.0.1", port, TOKEN)], on_message=on_message) as client:
        assert wait_until(lambda: len(seen.snapshot()) == 20)
        assert wait_until(lambda: client.stats(5).messages_delivered == 20)
        assert client.stats(5).callback_errors == 20
        assert client.last_error == MESSAGE_CALLBACK_THREW
        assert wait_until(lambda: len(reported.snapshot()) == 20)
    site = "on_message callback of ovra_tcp_client endpoint 5"
    assert sorted(set(reported.snapshot()), key=str) == [(KeyboardInterrupt, site), (ValueError, site)]

    states = Recorder()
    reported.items.clear()

    def on_state(client_id, state, code):
        states(client_id, state, code)
        raise RuntimeError("host bug")

    with Client([Endpoint(5, "127.0.0.1", port, TOKEN)], on_state=on_state, on_log=raise_always) as client:
        assert wait_until(lambda: (5, State.CONNECTED, 0) in states.snapshot())
        assert wait_until(lambda: client.stats(5).callback_errors >= 4)
        assert client.last_error == ""
    kinds = {item[0] for item in reported.snapshot()}
    assert kinds == {RuntimeError, SystemExit}
    assert all(type(state) is State for _, state, _ in states.snapshot())


def gated_frame_server(gate: threading.Event, frames: int) -> int:
    """A server on 127.0.0.1 that accepts one client and sends it frames only once gate is set."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        with listener:
            listener.settimeout(bound(20))
            connection, _ = listener.accept()
            with connection:
                if gate.wait(bound(20)):
                    connection.sendall((struct.pack("<I", 8) + b"payload!") * frames)
                    time.sleep(bound(5))

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def test_the_librarys_own_last_error_replaces_the_callback_text(sample_server, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda _report: None)
    raising_port = sample_server("--rate=0", "--count=1", "--size=16")
    gate, release = threading.Event(), threading.Event()
    gated_port = gated_frame_server(gate, 100)

    def on_message(client_id, data):
        if client_id == 1:
            raise RuntimeError("host bug")
        release.wait(bound(20))  # holds endpoint 2's queue full

    endpoints = [Endpoint(1, "127.0.0.1", raising_port, TOKEN), Endpoint(2, "127.0.0.1", gated_port)]
    with Client(endpoints, on_message=on_message, queue_capacity_messages=8) as client:
        assert wait_until(lambda: client.last_error == MESSAGE_CALLBACK_THREW)
        gate.set()
        assert wait_until(lambda: client.last_error == "client 2 disconnected because its message queue was full")
        release.set()
        assert client.stats(1).callback_errors == 1 and client.stats(2).callback_errors == 0


def test_calls_from_a_callback_answer_as_the_library_does(sample_server):
    port = sample_server("--rate=100", "--size=16")
    answers = {}
    done = threading.Event()
    holder = {}

    def answer(name, call):
        try:
            value = call()
            answers[name] = value
        except OvraError as error:
            answers[name] = error.code

    def on_message(client_id, data):
        if done.is_set():
            return
        client = holder["client"]
        answer("stop", client.stop)
        answer("close", client.close)
        answer("start", client.start)
        answer("read", lambda: client.read(client_id, timeout=0))
        answer("stats", lambda: client.stats(client_id).client_id)
        answer("last_error", lambda: client.last_error)
        done.set()

    client = Client([Endpoint(2, "127.0.0.1", port, TOKEN)], on_message=on_message)
    holder["client"] = client
    with client:
        assert done.wait(bound(10))
        assert wait_until(lambda: client.stats(2).messages_delivered >= 3), "delivery stopped"
    assert answers == {
        "stop": Result.REENTRANT_CALL,
        "close": Result.REENTRANT_CALL,
        "start": Result.INVALID_STATE,
        "read": Result.WRONG_DELIVERY_MODE,
        "stats": 2,
        "last_error": "",
    }
