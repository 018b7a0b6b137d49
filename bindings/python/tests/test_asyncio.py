"""ovra_tcp_client.asyncio: awaitable reads that leave no thread in the library when cancelled."""

from __future__ import annotations

import asyncio
import concurrent.futures
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import TOKEN, bound, message_number

from ovra_tcp_client import Endpoint, InvalidArgument, InvalidArgumentType, InvalidState, QueueFullPolicy, Stopped
from ovra_tcp_client.asyncio import Client


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, bound(60)))


async def in_library(client: Client) -> int:
    """How many threads are inside a call of the library for this client, once it has settled."""
    await asyncio.sleep(0.2)
    return client._client._in_flight


def test_read_iterate_and_async_with(sample_server):
    port = sample_server("--rate=0", "--count=300", "--size=40")

    async def main():
        async with Client([Endpoint(1, "127.0.0.1", port, TOKEN)]) as client:
            first = [message_number(await client.read(1, timeout=bound(10))) for _ in range(100)]
            rest = []
            async for data in client.messages(1):
                rest.append(message_number(data))
                if len(rest) == 200:
                    asyncio.ensure_future(client.stop())  # the iterator ends once drained
            with pytest.raises(Stopped):
                await client.read(1)
            stats = client.stats(1)
        assert client.closed
        with pytest.raises(InvalidState):
            await client.read(1)
        return first + rest, stats

    numbers, stats = run(main())
    assert numbers == list(range(1, 301))
    assert stats.messages_delivered == 300 and stats.queue_depth_messages == 0


def test_cancelled_reads_leave_no_thread_in_the_library_and_the_loop_free(closed_port):
    async def main():
        async with Client([Endpoint(1, "127.0.0.1", closed_port)], reconnect_initial_delay_ms=10) as client:
            ticks = []

            async def ticker():
                while True:
                    ticks.append(time.monotonic())
                    await asyncio.sleep(0.01)

            ticking = asyncio.ensure_future(ticker())
            began = time.monotonic()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(client.read(1), 0.5)
            waited = time.monotonic() - began
            assert await client.read(1, timeout=0.05) is None
            settled = await in_library(client)
            ticking.cancel()
            gaps = [b - a for a, b in zip(ticks, ticks[1:])]
            return waited, settled, max(gaps), len(ticks)

    waited, settled, longest_gap, ticks = run(main())
    assert 0.5 <= waited < bound(1.5)
    assert settled == 0, "a thread stayed in the library after the await was cancelled"
    # The loop kept running its other tasks while the reads waited.
    assert ticks >= 20 and longest_gap < bound(0.25)


def test_cancelled_reads_lose_no_message(sample_server):
    port = sample_server("--rate=2000", "--count=400", "--size=40")

    async def main():
        numbers, cancelled, attempts = [], 0, 0
        settings = dict(queue_full_policy=QueueFullPolicy.BLOCK)
        async with Client([Endpoint(1, "127.0.0.1", port, TOKEN)], **settings) as client:
            while len(numbers) < 400:
                attempts += 1
                try:
                    # Time limits from none at all to a few ms: cancelled at every stage.
                    data = await asyncio.wait_for(client.read(1), 0.0005 * (attempts % 7))
                except asyncio.TimeoutError:
                    cancelled += 1
                    continue
                numbers.append(message_number(data))
        return numbers, cancelled

    numbers, cancelled = run(main())
    assert numbers == list(range(1, 401))
    assert cancelled > 20


def test_wrong_values_raise_invalid_argument_and_wrong_types_type_error(closed_port):
    async def main():
        async with Client([Endpoint(1, "127.0.0.1", closed_port)]) as client:
            for call in (lambda: client.read(1, timeout=-1), lambda: client.read(2)):
                with pytest.raises(InvalidArgument) as error:
                    await call()
                assert not isinstance(error.value, TypeError)
            for call in (lambda: client.read("1"), lambda: client.read(1, timeout="1"), lambda: client.read(True)):
                with pytest.raises(InvalidArgumentType):
                    await call()
            # An infinite timeout is no limit: the read waits until the stop.
            waiting = asyncio.ensure_future(client.read(1, timeout=float("inf")))
            await asyncio.sleep(0.2)
            assert not waiting.done()
            await client.stop()
            with pytest.raises(Stopped):
                await asyncio.wait_for(waiting, bound(10))

    run(main())


def test_read_with_timeout_0_returns_the_queued_messages(sample_server):
    port = sample_server("--rate=0", "--count=200", "--size=40")

    async def main():
        async with Client([Endpoint(1, "127.0.0.1", port, TOKEN)]) as client:
            deadline = time.monotonic() + bound(10)
            while client.stats(1).queue_depth_messages < 200 and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            numbers = []
            while True:
                message = await client.read(1, timeout=0)
                if message is None:
                    break
                numbers.append(message_number(message))
            return numbers, client.stats(1)

    numbers, stats = run(main())
    assert numbers == list(range(1, 201))
    assert stats.messages_delivered == 200 and stats.queue_depth_messages == 0


def test_asyncio_run_returns_promptly_with_an_unclosed_client(sample_server, closed_port):
    port = sample_server("--rate=100", "--size=40")
    program = textwrap.dedent(
        f"""
        import asyncio, time
        from ovra_tcp_client import Endpoint
        from ovra_tcp_client.asyncio import Client

        async def main():
            client = Client([Endpoint(1, "127.0.0.1", {port}, b"test-token")])
            idle = Client([Endpoint(1, "127.0.0.1", {closed_port})])
            await client.start()
            await idle.start()
            print("read", await client.read(1) is not None)
            waiting = asyncio.ensure_future(idle.read(1))
            await asyncio.sleep(0.1)
            global ended
            ended = time.monotonic()

        asyncio.run(main())
        print("returned after", time.monotonic() - ended)
        """
    )
    began = time.monotonic()
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=bound(60))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[0] == "read True"
    assert float(lines[1].split()[-1]) < bound(2.0), result.stdout
    assert time.monotonic() - began < bound(20)



async def read_one(client: Client) -> object:
    return await client.read(1)


async def read_with_a_limit(client: Client) -> object:
    return await client.read(1, timeout=bound(60))


async def iterate(client: Client) -> object:
    return [data async for data in client.messages(1)]


# How the await waits, and what it ends with once close() has run: a read as
# one of a stopped endpoint (Stopped), an iterator by ending, as the
# synchronous client's reads waiting in close() do.
WAITING_AT_CLOSE = [
    ("read", read_one, Stopped),
    ("read with a time limit", read_with_a_limit, Stopped),
    ("messages", iterate, []),
]
# The endpoint (never connected, or connected with its stream read to the
# end) and whether the loop's executor is busy, so that close() begins its
# work a while after it was awaited and the reader sees it between slices.
CLOSE_CONDITIONS = [("refused", "free"), ("drained", "free"), ("refused", "busy"), ("drained", "busy")]


@pytest.mark.parametrize("endpoint, executor", CLOSE_CONDITIONS, ids=["-".join(case) for case in CLOSE_CONDITIONS])
@pytest.mark.parametrize("how, wait, ending", WAITING_AT_CLOSE, ids=[case[0] for case in WAITING_AT_CLOSE])
def test_an_await_waiting_when_close_runs_ends_promptly(
    sample_server, closed_port, endpoint, executor, how, wait, ending
):
    port = sample_server("--rate=0", "--count=5", "--size=40") if endpoint == "drained" else closed_port

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(1))
        client = Client([Endpoint(1, "127.0.0.1", port, TOKEN)], reconnect_initial_delay_ms=10)
        await client.start()
        if endpoint == "drained":
            for _ in range(5):
                assert await client.read(1, timeout=bound(10)) is not None
        waiting = asyncio.ensure_future(wait(client))
        await asyncio.sleep(0.3)
        assert not waiting.done(), f"the {how} ended before close()"
        if executor == "busy":
            # Several of the reader's 50 ms slices.
            occupied = loop.run_in_executor(None, time.sleep, 0.3)
        began = time.monotonic()
        await client.close()
        done, _ = await asyncio.wait({waiting}, timeout=bound(5))
        if not done:
            waiting.cancel()
        assert done, f"the {how} waiting when close() ran had not ended {bound(5)} s after close() returned"
        error = waiting.exception()
        if isinstance(ending, type):
            assert isinstance(error, ending), f"the {how} ended with {error!r}, not {ending.__name__}"
        else:
            assert error is None and waiting.result() == ending, f"the {how} ended with {error or waiting.result()!r}"
        assert time.monotonic() - began < bound(5)
        # A read that begins after close() is refused, as for the synchronous client.
        with pytest.raises(InvalidState):
            await client.read(1)
        assert await in_library(client) == 0
        if executor == "busy":
            await occupied

    run(main())
