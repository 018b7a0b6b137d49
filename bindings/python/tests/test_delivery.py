"""Messages from the sample server by read(), by the iterator and by on_message, and the queue policies."""

from __future__ import annotations

import threading
import time

import pytest
from conftest import TOKEN, Recorder, bound, message_number, wait_until

from ovra_tcp_client import Client, Endpoint, InvalidState, OvraError, QueueFullPolicy, Result, State, WrongDeliveryMode


@pytest.mark.parametrize("size", [0, 64, 1000])
def test_read_returns_every_message_in_order(sample_server, size):
    count = 300
    port = sample_server("--rate=0", f"--count={count}", f"--size={size}")
    with Client([Endpoint(7, "127.0.0.1", port, TOKEN)]) as client:
        messages = [client.read(7, timeout=bound(10)) for _ in range(count)]
        assert all(message is not None and len(message) == size for message in messages)
        if size:
            assert [message_number(message) for message in messages] == list(range(1, count + 1))
        assert client.read(7, timeout=0) is None
        stats = client.stats(7)
        assert (stats.client_id, stats.connected, stats.messages_delivered) == (7, 1, count)
        assert stats.bytes_received == count * (4 + size) and stats.queue_depth_messages == 0


def test_iterator_ends_when_the_endpoint_answers_stopped(sample_server):
    port = sample_server("--rate=0", "--count=50", "--size=32")
    client = Client([Endpoint(1, "127.0.0.1", port, TOKEN)])
    with client:
        received = []
        for message in client.messages(1):
            received.append(message_number(message))
            if len(received) == 50:
                threading.Thread(target=client.stop).start()
        assert received == list(range(1, 51))
    with pytest.raises(InvalidState):
        client.read(1)


def test_on_message_receives_every_message_of_every_endpoint(sample_server):
    ports = [sample_server("--rate=0", "--count=200", "--size=48") for _ in range(2)]
    received = Recorder()
    endpoints = [Endpoint(10 + i, "127.0.0.1", port, TOKEN) for i, port in enumerate(ports)]
    with Client(endpoints, on_message=received) as client:
        assert wait_until(lambda: len(received.snapshot()) == 400)
        with pytest.raises(WrongDeliveryMode):
            client.read(10, timeout=0)
        for endpoint in endpoints:
            numbers = [message_number(data) for cid, data in received.snapshot() if cid == endpoint.client_id]
            assert numbers == list(range(1, 201))
            assert client.stats(endpoint.client_id).messages_delivered == 200


def test_block_policy_loses_nothing_while_the_queue_is_full(sample_server):
    port = sample_server("--rate=0", "--count=2000", "--size=100")
    settings = dict(queue_capacity_messages=8, queue_full_policy=QueueFullPolicy.BLOCK)
    with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], **settings) as client:
        assert wait_until(lambda: client.stats(1).queue_full_events > 0)
        numbers = [message_number(client.read(1, timeout=bound(10)) or b"") for _ in range(2000)]
        assert numbers == list(range(1, 2001))
        stats = client.stats(1)
        assert (stats.messages_dropped, stats.reconnects) == (0, 0)


def test_drop_policy_counts_what_found_the_queue_full(sample_server):
    port = sample_server("--rate=0", "--count=500", "--size=100")
    settings = dict(queue_capacity_messages=8, queue_full_policy=QueueFullPolicy.DROP)
    with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], **settings) as client:
        assert wait_until(lambda: client.stats(1).frames_received == 500)
        kept = []
        while (message := client.read(1, timeout=0)) is not None:
            kept.append(message_number(message))
        stats = client.stats(1)
        assert kept == list(range(1, 9))
        assert stats.messages_dropped == 500 - 8 and stats.reconnects == 0


def test_a_reader_that_always_finds_messages_leaves_other_threads_their_turn(sample_server):
    # A stream faster than its reader keeps the queue full: no read ever waits.
    port = sample_server("--rate=0", "--size=64")
    settings = dict(queue_capacity_messages=64, queue_full_policy=QueueFullPolicy.DROP)
    naps: list = []

    def nap() -> None:
        for _ in range(50):
            began = time.monotonic()
            time.sleep(0.001)
            naps.append(time.monotonic() - began)

    with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], **settings) as client:
        assert client.read(1, timeout=bound(10)) is not None
        napper = threading.Thread(target=nap)
        napper.start()
        give_up = time.monotonic() + bound(20)
        while napper.is_alive() and time.monotonic() < give_up:
            client.read(1, timeout=bound(1))
            sum(range(3000))  # a reader slower than the stream
        napper.join()
    # Each nap is a millisecond and the interpreter's switch interval (5 ms)
    # at most; a reader that handed the lock back and forth kept it for seconds.
    assert len(naps) == 50 and max(naps) < bound(0.5), naps


def test_disconnect_policy_reconnects_with_queue_full(sample_server):
    port = sample_server("--rate=0", "--size=100")
    states = Recorder()
    settings = dict(
        queue_capacity_messages=8, queue_full_policy=QueueFullPolicy.DISCONNECT, reconnect_initial_delay_ms=10
    )
    with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], on_state=states, **settings) as client:
        assert wait_until(lambda: (1, State.DISCONNECTED, Result.QUEUE_FULL) in states.snapshot())
        assert wait_until(lambda: client.stats(1).reconnects >= 1)
        assert client.last_error == "client 1 disconnected because its message queue was full"


def test_callback_clients_survive_restarts_from_several_threads(sample_server):
    port = sample_server("--rate=0", "--size=32")
    received = Recorder()
    states = Recorder()
    with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], on_message=received, on_state=states) as client:

        def cycle():
            for _ in range(10):
                before = len(received.snapshot())
                try:
                    client.start()
                except OvraError as error:
                    assert error.code == Result.INVALID_STATE  # another thread's run is under way
                wait_until(lambda: len(received.snapshot()) > before, 2)
                client.stop()

        threads = [threading.Thread(target=cycle) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(bound(60))
            assert not thread.is_alive()
        assert client.stats(1).callback_errors == 0
        stopped = [item for item in states.snapshot() if item[1] == State.STOPPED]
        assert len(stopped) >= 10
        client.start()
        count = len(received.snapshot())
        assert wait_until(lambda: len(received.snapshot()) > count), "no delivery after the restarts"


def test_a_restart_drops_the_held_batch_as_the_library_drops_its_queue(sample_server):
    port = sample_server("--rate=0", "--count=100", "--size=40")
    with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], queue_full_policy=QueueFullPolicy.BLOCK) as client:
        assert wait_until(lambda: client.stats(1).frames_received == 100)
        first = client.read(1, timeout=bound(10))
        held = client.stats(1)
        assert (held.messages_delivered, held.queue_depth_messages) == (1, 99)
        client.stop()
        client.start()
        again = client.read(1, timeout=bound(10))
        # The new connection's first message, not what was left of the last run.
        assert (message_number(first or b""), message_number(again or b"")) == (1, 1)
        stats = client.stats(1)
        assert (stats.messages_delivered, stats.messages_dropped) == (2, 99)
