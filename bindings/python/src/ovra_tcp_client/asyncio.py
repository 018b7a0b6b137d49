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
await did not take stay for the next read.

The reader threads are daemon threads that end with close(), and also when
their event loop is closed, so asyncio.run returns even for a client that was
never closed (the interpreter closes such clients at exit).
"""

from __future__ import annotations

import asyncio
import threading
from typing import Any, AsyncIterator, Dict, List, Optional, Sequence

from . import _client
from ._client import Endpoint, Stats
from ._errors import InvalidArgument, Stopped

__all__ = ["Client"]

_SLICE_SECONDS = _client._WAIT_SLICE_MS / 1000


class _Feed:
    """One endpoint's messages on their way to one event loop.

    items[pos:] (the batch being handed out), stopped, error, waiter and
    waiting belong to the loop's thread. wanted is set by the loop when
    the batch is used up and an await waits, cleared by the reader when it
    has taken a batch and by the loop when the last await gave up. closing
    is set once, by close() or when the loop is found closed.
    """

    def __init__(self, client: _client.Client, endpoint_id: int, loop: asyncio.AbstractEventLoop) -> None:
        self.client = client
        self.endpoint_id = endpoint_id
        self.loop = loop
        self.items: List[bytes] = []
        self.pos = 0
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
        while not self.closing:
            if not self.wanted.wait(_SLICE_SECONDS):
                if self.loop.is_closed():
                    return
                continue
            error: Optional[BaseException] = None
            try:
                items, stopped = _client.batch_read(self.client, self.endpoint_id, _SLICE_SECONDS)
            except BaseException as failure:  # closed, or a failure of the library
                items, stopped, error = [], False, failure
            if not items and not stopped and error is None:
                continue  # a slice without a message: ask again only if still wanted
            self.wanted.clear()
            try:
                self.loop.call_soon_threadsafe(self._deliver, items, stopped, error)
            except RuntimeError:  # the loop is closed: nobody will read
                return
            if error is not None:
                return

    # -- the loop's thread -------------------------------------------------

    def _deliver(self, items: List[bytes], stopped: bool, error: Optional[BaseException]) -> None:
        if items:
            self.items = self.items[self.pos :] + items if self.pos < len(self.items) else items
            self.pos = 0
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
            else:
                await asyncio.wait_for(asyncio.shield(waiter), timeout)
            return True
        except asyncio.TimeoutError:
            return False
        finally:
            self.waiting -= 1
            if self.waiting == 0 and not waiter.done():
                self.wanted.clear()

    def take_end(self) -> None:
        """Raise what ended the endpoint's messages, once: a failure, or Stopped."""
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        if self.stopped:
            self.stopped = False
            raise Stopped()


class Client:
    """The client of ovra_tcp_client._client.Client for asyncio: the same arguments, awaitable reads.

    `async with Client(...) as client:` starts it and closes it.
    """

    def __init__(self, endpoints: Sequence[Endpoint], **settings: Any) -> None:
        self._client = _client.Client(endpoints, **settings)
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
        await self._in_thread(self._client.start)

    async def stop(self) -> None:
        """Stop the client: reads return what is left, then raise Stopped and iterators end."""
        await self._in_thread(self._client.stop)

    async def close(self) -> None:
        """Stop and free the client and end its reader threads. Later reads raise InvalidState."""
        for feed in self._feeds.values():
            feed.closing = True
        await self._in_thread(self._client.close)
        for feed in self._feeds.values():
            feed.wanted.set()

    @property
    def closed(self) -> bool:
        return self._client.closed

    async def read(self, endpoint_id: int, timeout: Optional[float] = None) -> Optional[bytes]:
        """The endpoint's next message; None when none came within timeout seconds (None waits without limit).

        Raises Stopped once the client is stopped and the endpoint is drained.
        """
        feed = self._feed(endpoint_id)
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout >= 0:
                raise InvalidArgument(
                    f"invalid argument: timeout must be None or a number of seconds >= 0, not {timeout!r}"
                )
            deadline = feed.loop.time() + timeout
        while True:
            if feed.pos < len(feed.items):
                message = feed.items[feed.pos]
                feed.pos += 1
                return message
            feed.take_end()
            if timeout is None:
                await feed.wait(None)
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
        """The endpoint's statistics (a copy without a lock; does not wait)."""
        stats = self._client.stats(endpoint_id)
        feed = self._feeds.get(endpoint_id)
        if feed is None:
            return stats
        held = len(feed.items) - feed.pos
        return _client.replace_counts(stats, held)

    @property
    def last_error(self) -> str:
        return self._client.last_error

    def _feed(self, endpoint_id: int) -> _Feed:
        number = _client._uint(endpoint_id, 32, "endpoint_id")
        feed = self._feeds.get(number)
        if feed is not None and not feed.closing:
            return feed
        self._client._slot(number)  # raises for a wrong id, callback mode, a closed client
        loop = asyncio.get_running_loop()
        feed = self._feeds[number] = _Feed(self._client, number, loop)
        return feed

    async def _in_thread(self, call: Any) -> None:
        """Lifecycle calls wait in the library (a stop joins threads): not on the loop's thread."""
        await asyncio.get_running_loop().run_in_executor(None, call)
