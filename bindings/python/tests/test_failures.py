"""Wrong configurations, a refused port, callbacks that raise, reentrant calls and stopping under a blocked reader."""

from __future__ import annotations

import socket
import struct
import sys
import threading
import time

import pytest
from conftest import TOKEN, Recorder, bound, wait_until

from ovra_tcp_client import MESSAGE_CALLBACK_THREW, Client, Endpoint, InvalidArgument, OvraError, Result, State

WSAECONNREFUSED = 10061

GOOD = Endpoint(1, "127.0.0.1", 9, TOKEN)


@pytest.mark.parametrize(
    "endpoints, settings, named",
    [
        # The library's checks: its own text.
        ([], {}, ""),
        ([Endpoint(i, "127.0.0.1", 9) for i in range(4)], {}, ""),
        ([GOOD, Endpoint(1, "127.0.0.1", 10)], {}, ""),
        ([Endpoint(1, "127.0.0.1", 0)], {}, ""),
        ([Endpoint(1, "", 9)], {}, ""),
        ([Endpoint(1, "h" * 256, 9)], {}, ""),
        ([GOOD], {"queue_capacity_messages": 0}, ""),
        ([GOOD], {"queue_full_policy": 3}, ""),
        ([GOOD], {"receive_chunk_bytes": 4095}, ""),
        ([Endpoint(1, "127.0.0.1", 9, bytes(1048577))], {}, ""),
        # The binding's checks: the field's name in the text.
        ([Endpoint(1, "127.0.0.1\0evil", 9)], {}, "host of endpoints[0]"),
        ([Endpoint(1, "127.0.0.1", 65536)], {}, "port of endpoints[0]"),
        ([Endpoint(-1, "127.0.0.1", 9)], {}, "client_id of endpoints[0]"),
        ([GOOD], {"queue_capacity_messages": 2**32 + 16}, "queue_capacity_messages"),
        ([GOOD], {"poll_interval_ms": "50"}, "poll_interval_ms must be an int, not str"),
        ([GOOD], {"connect_timeout_ms": 1.5}, "connect_timeout_ms must be an int"),
        ([Endpoint(1, "127.0.0.1", 9, "token")], {}, "token of endpoints[0] must be bytes, not str"),  # type: ignore[arg-type]
        ([Endpoint(1, b"127.0.0.1", 9)], {}, "host of endpoints[0] must be a str"),  # type: ignore[arg-type]
        ([("127.0.0.1", 9)], {}, "endpoints[0] must be an Endpoint"),
        ("127.0.0.1", {}, "endpoints must be a sequence"),
        ([GOOD], {"on_state": 5}, "on_state must be callable"),
    ],
)
def test_wrong_configuration_raises_invalid_argument(endpoints, settings, named):
    with pytest.raises(InvalidArgument) as error:
        Client(endpoints, **settings)
    assert isinstance(error.value, ValueError) and error.value.code == Result.INVALID_ARGUMENT
    if named:
        assert named in error.value.text, error.value.text
    else:
        assert error.value.text == "invalid argument"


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
