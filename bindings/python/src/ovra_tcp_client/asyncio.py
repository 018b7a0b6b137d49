"""ovra_tcp_client for asyncio programs: the same client, with awaitable reads.

    from ovra_tcp_client import Endpoint
    from ovra_tcp_client.asyncio import Client

    async with Client([Endpoint(1, "127.0.0.1", 9000, b"token")]) as client:
        async for data in client.messages(1):
            ...

Delivery: each endpoint that is read gets one reader thread of the binding.
It waits in the library only while some await wants a message, in slices
of 50 ms, takes one batch of messages and hands it to the event loop with
loop.call_soon_threadsafe; the loop hands the batch out without any further
foreign call and asks for the next one when it is used up. So the event loop
thread never waits in the library, a cancelled await leaves no thread
waiting for it (the reader stops asking within a slice), and at most one
batch per endpoint is held outside the library. Messages of a batch that an
await did not take stay for the next read. read(timeout=0) asks the reader
for one look without a wait and awaits its answer, so that it returns a
message the library holds without the loop calling into the library.

The reader threads are daemon threads that end with close(), and also when
their event loop is closed, so asyncio.run returns even for a client that was
never closed (the interpreter closes such clients at exit).
"""

from __future__ import annotations

import asyncio
import threading
from typing import Any, AsyncIterator, Callable, Dict, List, Optional, Sequence, Tuple

from . import _client
from ._client import Endpoint, LogHandler, MessageHandler, StateHandler, Stats
from ._errors import Stopped

__all__ = ["Client"]

_SLICE_SECONDS = _client._WAIT_SLICE_MS / 1000


class _Feed:
    """One endpoint's messages on their way to one event loop.

    items[pos:] (the batch being handed out), base (messages handed out
    before items[0]), stopped, error, waiter, waiting and answered belong to
    the loop's thread. wanted is set by the loop when the batch is used up
    and an await waits, cleared by the reader when it has taken a batch and
    by the loop when the last await gave up. looks is raised by the loop to
    ask for a look without a wait; the reader answers each with a delivery
    that carries the looks it saw, which the loop keeps in answered. closing
    is set by close() (and only ever to True); the reader then ends at its
    next look at it, and close() itself ends the awaits (end()).
    """

    def __init__(self, client: _client.Client, endpoint_id: int, loop: asyncio.AbstractEventLoop) -> None:
        self.client = client
        self.endpoint_id = endpoint_id
        self.loop = loop
        self.items: List[bytes] = []
        self.base = 0
        self.pos = 0
        self.looks = 0
        self.answered = 0
        self.stopped = False
        self.error: Optional[BaseException] = None
        self.waiter: Optional["asyncio.Future[None]"] = None
        self.waiting = 0
        self.wanted = threading.Event()
        self.closing = False
        self.thread = threading.Thread(
            target=self._run, name=f"ovra_tcp_client asyncio reader {endpoint_id}", daemon=True
        )
        self.thread.start()

    # -- the reader thread --------------------------------------------------

    def _run(self) -> None:
        answered = 0  # the looks this thread has answered
        while not self.closing:
            if not self.wanted.wait(_SLICE_SECONDS):
                if self.loop.is_closed():
                    return
                continue
            looks = self.looks
            error: Optional[BaseException] = None
            try:
                timeout = 0.0 if looks > answered else _SLICE_SECONDS
                items, stopped = _client.batch_read(self.client, self.endpoint_id, timeout)
            except BaseException as failure:  # closed, or a failure of the library
                items, stopped, error = [], False, failure
            if error is not None and self.closing:
                # Refused because close() got there first: the end that
                # close() delivers (Stopped) is the one the awaits see.
                return
            if not items and not stopped and error is None and looks == answered:
                continue  # a slice without a message: ask again only if still wanted
            answered = looks
            # Every await this delivery wakes asks again if it still wants a message.
            self.wanted.clear()
            try:
                self.loop.call_soon_threadsafe(self._deliver, items, stopped, error, looks)
            except RuntimeError:  # the loop is closed: nobody will read
                return
            if error is not None:
                return

    # -- the loop's thread -------------------------------------------------

    def _deliver(self, items: List[bytes], stopped: bool, error: Optional[BaseException], looks: int) -> None:
        if items:
            self.base += self.pos
            self.items = self.items[self.pos :] + items if self.pos < len(self.items) else items
            self.pos = 0
        self.answered = max(self.answered, looks)
        if stopped:
            self.stopped = True
        if error is not None:
            self.error = error
        waiter, self.waiter = self.waiter, None
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    async def wait(self, timeout: Optional[float]) -> bool:
        """Until a batch, a stop or a failure arrives (True) or timeout seconds pass (False)."""
        if self.waiter is None:
            self.waiter = self.loop.create_future()
        waiter = self.waiter
        self.waiting += 1
        self.wanted.set()
        try:
            if timeout is None:
                await asyncio.shield(waiter)
            elif timeout > 0:
                await asyncio.wait_for(asyncio.shield(waiter), timeout)
            else:
                return waiter.done()
            return True
        except asyncio.TimeoutError:
            return False
        finally:
            self.waiting -= 1
            if self.waiting == 0 and not waiter.done():
                self.wanted.clear()

    async def look(self) -> None:
        """Until the reader has looked once for a message without waiting, a batch came, or the endpoint ended."""
        self.looks += 1
        asked = self.looks
        # The reader answers within microseconds; the bound only covers a reader that has ended.
        deadline = self.loop.time() + 4 * _SLICE_SECONDS
        while self.answered < asked and self.pos >= len(self.items) and not self.stopped and self.error is None:
            remaining = deadline - self.loop.time()
            if remaining <= 0 or not await self.wait(remaining):
                return

    def end(self) -> None:
        """After close(): every await of the feed ends, as on a stopped endpoint (from any thread)."""
        try:
            on_loop = asyncio.get_running_loop() is self.loop
        except RuntimeError:
            on_loop = False
        if on_loop:
            self._deliver([], True, None, self.looks)
            return
        try:
            self.loop.call_soon_threadsafe(self._deliver, [], True, None, self.looks)
        except RuntimeError:  # the loop is closed: nothing waits on it
            pass

    def take_end(self) -> None:
        """Raise what ended the endpoint's messages, once: a failure, or Stopped."""
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        if self.stopped:
            self.stopped = False
            raise Stopped()


class Client:
    """The client of ovra_tcp_client.Client for asyncio: the same arguments, awaitable reads.

    `async with Client(...) as client:` starts it and closes it. See
    help(ovra_tcp_client.Client) for the settings, their units, ranges and
    defaults.
    """

    def __init__(
        self,
        endpoints: Sequence[Endpoint],
        *,
        queue_capacity_messages: Optional[int] = None,
        queue_full_policy: Optional[int] = None,
        receive_chunk_bytes: Optional[int] = None,
        socket_receive_buffer_bytes: Optional[int] = None,
        connect_timeout_ms: Optional[int] = None,
        token_send_timeout_ms: Optional[int] = None,
        poll_interval_ms: Optional[int] = None,
        reconnect_initial_delay_ms: Optional[int] = None,
        reconnect_max_delay_ms: Optional[int] = None,
        stable_connection_ms: Optional[int] = None,
        keepalive_time_ms: Optional[int] = None,
        keepalive_interval_ms: Optional[int] = None,
        keepalive_probe_count: Optional[int] = None,
        on_message: Optional[MessageHandler] = None,
        on_log: Optional[LogHandler] = None,
        on_state: Optional[StateHandler] = None,
    ) -> None:
        self._client = _client.Client(
            endpoints,
            queue_capacity_messages=queue_capacity_messages,
            queue_full_policy=queue_full_policy,
            receive_chunk_bytes=receive_chunk_bytes,
            socket_receive_buffer_bytes=socket_receive_buffer_bytes,
            connect_timeout_ms=connect_timeout_ms,
            token_send_timeout_ms=token_send_timeout_ms,
            poll_interval_ms=poll_interval_ms,
            reconnect_initial_delay_ms=reconnect_initial_delay_ms,
            reconnect_max_delay_ms=reconnect_max_delay_ms,
            stable_connection_ms=stable_connection_ms,
            keepalive_time_ms=keepalive_time_ms,
            keepalive_interval_ms=keepalive_interval_ms,
            keepalive_probe_count=keepalive_probe_count,
            on_message=on_message,
            on_log=on_log,
            on_state=on_state,
        )
        # Endpoint id -> its feed, made by the first read on the loop's thread.
        self._feeds: Dict[int, _Feed] = {}
        self.endpoint_ids = self._client.endpoint_ids

    async def __aenter__(self) -> "Client":
        try:
            await self.start()
        except BaseException:
            await self.close()
            raise
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    async def start(self) -> None:
        """Connect every endpoint (in the loop's default executor, as a start may wait)."""
        await self._in_thread(self._client.start)

    async def stop(self) -> None:
        """Stop the client: reads return what is left, then raise Stopped and iterators end."""
        await self._in_thread(self._client.stop)

    async def close(self) -> None:
        """Stop and free the client and end its reader threads.

        An await still waiting ends as on a stopped endpoint: read() raises
        Stopped, messages() ends. Later reads raise InvalidState.
        """
        feeds = list(self._feeds.values())
        for feed in feeds:
            feed.closing = True
        try:
            await self._in_thread(self._client.close)
        finally:
            # A reader that saw closing between two slices has ended without
            # a delivery, so the awaits are ended here, not by the readers.
            # A read that began meanwhile may have made a feed of its own.
            for feed in feeds + [feed for feed in self._feeds.values() if feed not in feeds]:
                feed.closing = True
                feed.wanted.set()
                feed.end()

    @property
    def closed(self) -> bool:
        return self._client.closed

    def __repr__(self) -> str:
        return "<ovra_tcp_client.asyncio" + repr(self._client)[len("<ovra_tcp_client") :]

    def __copy__(self) -> "Client":
        raise TypeError("an ovra_tcp_client.asyncio.Client cannot be copied: it owns a native client")

    def __deepcopy__(self, memo: object) -> "Client":
        raise TypeError("an ovra_tcp_client.asyncio.Client cannot be copied: it owns a native client")

    def __reduce_ex__(self, protocol: object) -> Tuple[Any, ...]:
        raise TypeError(
            "an ovra_tcp_client.asyncio.Client cannot be pickled: it owns a native client and its threads, "
            "which cannot leave this process"
        )

    async def read(self, endpoint_id: int, timeout: Optional[float] = None) -> Optional[bytes]:
        """The endpoint's next message; None when none came within timeout seconds (None waits without limit).

        timeout=0 returns a message the library already holds, without a wait.
        Raises Stopped once the client is stopped and the endpoint is drained.
        """
        feed = self._feed(endpoint_id)
        seconds = _client._timeout(timeout)
        if seconds is not None:
            deadline = feed.loop.time() + seconds
        looked = False
        while True:
            if feed.pos < len(feed.items):
                message = feed.items[feed.pos]
                feed.pos += 1
                return message
            feed.take_end()
            if seconds is None:
                await feed.wait(None)
            elif not looked:
                looked = True
                await feed.look()
            elif not await feed.wait(max(0.0, deadline - feed.loop.time())):
                return None

    async def messages(self, endpoint_id: int) -> AsyncIterator[bytes]:
        """Every message of one endpoint; ends when the endpoint is stopped and drained."""
        feed = self._feed(endpoint_id)
        while True:
            items = feed.items
            while feed.pos < len(items):
                message = items[feed.pos]
                feed.pos += 1
                yield message
                items = feed.items
            try:
                feed.take_end()
            except Stopped:
                return
            await feed.wait(None)

    def stats(self, endpoint_id: int) -> Stats:
        """The endpoint's statistics (a copy without a lock; does not wait).

        Messages the reader has taken and no read has returned yet count as
        queued, not delivered.
        """
        stats = self._client.stats(endpoint_id)
        feed = self._feeds.get(endpoint_id)
        if feed is None:
            return stats
        return _client.held_by_reader(stats, feed.base + feed.pos)

    @property
    def last_error(self) -> str:
        """The client's last-error text ('' when there is none)."""
        return self._client.last_error

    def _feed(self, endpoint_id: int) -> _Feed:
        number = _client._integer(endpoint_id, "endpoint_id")
        feed = self._feeds.get(number)
        if feed is not None and not feed.closing and self._client._handle is not None:
            return feed
        self._client._slot(number)  # raises for a wrong id, callback mode, a closed client, a fork
        loop = asyncio.get_running_loop()
        feed = self._feeds[number] = _Feed(self._client, number, loop)
        return feed

    async def _in_thread(self, call: Callable[[], None]) -> None:
        """Lifecycle calls wait in the library (a stop joins threads): not on the loop's thread."""
        await asyncio.get_running_loop().run_in_executor(None, call)
