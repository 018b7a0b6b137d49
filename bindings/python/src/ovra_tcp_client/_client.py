"""The Pythonic client over the C interface.

Threads: the library calls on_message on one dispatcher thread per endpoint
and on_log/on_state on one event thread; ctypes takes the GIL for each call
and every foreign call releases it, so a host thread blocked in read() does
not hold up the callbacks, and stop() can join threads that are waiting for
the GIL.

Thread states: ctypes gives a thread that Python did not create a new thread
state for every callback and deletes it afterwards, which costs more than
the rest of the callback. So the first callback on each of the library's
threads takes one more hold on its thread state (PyGILState_Ensure without a
release), which keeps it for the thread's life; once a stop has joined those
threads their states are cleared and deleted. _lifecycle serialises start
and stop (with that clean-up) against each other, so that a clean-up never
meets the threads of a later run.

A Python exception cannot travel through C, so the trampolines catch every
exception a callback raises and count it the way the library counts a
callback that throws: one more callback_errors on the endpoint, and for
on_message the last error "message callback threw an exception".
"""

from __future__ import annotations

import atexit
import ctypes
import enum
import math
import threading
from dataclasses import dataclass, fields
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Set, cast

from . import _native
from ._native import library as _lib

MESSAGE_CALLBACK_THREW = "message callback threw an exception"

_UINT32_MAX = 0xFFFFFFFF
_read = _lib.ovra_client_read


class Result(enum.IntEnum):
    OK = 0
    TIMEOUT = 1
    BUFFER_TOO_SMALL = 2
    STOPPED = 3
    INVALID_ARGUMENT = -1
    INVALID_STATE = -2
    OUT_OF_MEMORY = -3
    SYSTEM_ERROR = -4
    WRONG_DELIVERY_MODE = -5
    REENTRANT_CALL = -6
    PROTOCOL_ERROR = -7
    QUEUE_FULL = -8


class QueueFullPolicy(enum.IntEnum):
    BLOCK = 0
    DROP = 1
    DISCONNECT = 2


class LogLevel(enum.IntEnum):
    INFO = 1
    WARNING = 2
    ERROR = 3


class State(enum.IntEnum):
    CONNECTING = 1
    CONNECTED = 2
    DISCONNECTED = 3
    STOPPED = 4


# The interpreter's own functions, through a handle of this module's own so
# that the declarations below do not change ctypes.pythonapi for others.
_python = ctypes.PyDLL(ctypes.pythonapi._name, handle=ctypes.pythonapi._handle)
_python.PyGILState_Ensure.restype = ctypes.c_int
_python.PyGILState_Ensure.argtypes = ()
_python.PyThreadState_Get.restype = ctypes.c_void_p
_python.PyThreadState_Get.argtypes = ()
_python.PyThreadState_Clear.restype = None
_python.PyThreadState_Clear.argtypes = (ctypes.c_void_p,)
_python.PyThreadState_Delete.restype = None
_python.PyThreadState_Delete.argtypes = (ctypes.c_void_p,)


class _LibraryThread(threading.local):
    """On one of the library's threads: the client whose callbacks it runs."""

    client: Optional["Client"] = None


_library_thread = _LibraryThread()


def result_string(code: int) -> str:
    """The library's static text for a result code."""
    text: Optional[bytes] = _lib.ovra_client_result_string(int(code))
    return text.decode("utf-8", "replace") if text is not None else ""


class OvraError(Exception):
    """A non-zero result of the library: its code and the library's text for it."""

    def __init__(self, code: int, text: Optional[str] = None) -> None:
        self.code = int(code)
        self.text = result_string(code) if text is None else text
        super().__init__(f"{self.text} ({self.code})")


def _check(code: int) -> None:
    if code != Result.OK:
        raise OvraError(code)


@dataclass(frozen=True)
class Endpoint:
    """One server: the host's id for it, dotted IPv4 or a host name, the port, the token sent once per connection."""

    client_id: int
    host: str
    port: int
    token: bytes = b""


@dataclass(frozen=True)
class Stats:
    """One endpoint's statistics (ovra_client_stats without struct_size and reserved)."""

    client_id: int
    connected: int
    actual_socket_receive_buffer_bytes: int
    bytes_received: int
    frames_received: int
    messages_queued: int
    messages_delivered: int
    messages_dropped: int
    queue_full_events: int
    queue_full_wait_ns: int
    connect_attempts: int
    reconnects: int
    receive_errors: int
    protocol_errors: int
    callback_errors: int
    queue_depth_messages: int
    queue_capacity_messages: int
    last_receive_unix_ns: int
    last_error_code: int


_STATS_FIELDS = tuple(field.name for field in fields(Stats))

MessageHandler = Callable[[int, bytes], None]
LogHandler = Callable[[int, int, str], None]
StateHandler = Callable[[int, int, int], None]


def _uint(value: int, bits: int) -> int:
    """value as an unsigned field of that width; anything it cannot hold is an invalid argument."""
    number = int(value)
    if number != value or not 0 <= number < (1 << bits):
        raise OvraError(Result.INVALID_ARGUMENT)
    return number


# Clients not yet closed. The strong references keep a client, and with it
# the callback objects the library holds, alive until close(): a client that
# the host drops without closing is never collected under running threads.
# What is left open is closed at interpreter exit, before the library's
# threads could wait for a GIL that is going away. _open_lock guards the set.
_open_lock = threading.Lock()
_open_clients: Set["Client"] = set()


@atexit.register
def _close_open_clients() -> None:
    with _open_lock:
        clients = list(_open_clients)
    for client in clients:
        try:
            client.close()
        except Exception:
            pass


class Client:
    """One ovra_tcp_client client: one to three endpoints, polled with read() or served by on_message.

    Use it as a context manager (started on enter, stopped and destroyed on
    exit) or call start(), stop() and close() yourself.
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
        self._handle: Optional[int] = None
        # _lock (and _guard, the condition over it) guards _handle,
        # _in_flight and _closing. Every call that uses the handle counts
        # itself in _in_flight so that close() frees the client only after
        # the last such call has returned.
        self._lock = threading.Lock()
        self._guard = threading.Condition(self._lock)
        self._in_flight = 0
        self._closing = False
        # _errors_lock guards _callback_errors (per client_id, written by the
        # callback trampolines on the library's threads) and _message_error_mark.
        self._errors_lock = threading.Lock()
        self._callback_errors: Dict[int, int] = {}
        # The library's last-error text when on_message last raised, or None:
        # last_error reads "message callback threw an exception" until the
        # library's own text changes.
        self._message_error_mark: Optional[str] = None
        self._buffers = threading.local()
        # _lifecycle is held by start(), stop() and close() around the
        # library's start, stop and destroy and the clean-up of the thread
        # states, never on the client's own threads; reentrant, because
        # clearing a thread state may run finalisers. _states_lock guards
        # _thread_states, which the trampolines append to.
        self._lifecycle = threading.RLock()
        self._states_lock = threading.Lock()
        self._thread_states: List[int] = []

        settings = dict(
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
        )
        config = _native.ConfigRecord()
        _lib.ovra_client_config_init(ctypes.byref(config))
        for name, value in settings.items():
            if value is not None:
                setattr(config, name, _uint(value, 32))

        endpoint_list = list(endpoints)
        records = (_native.EndpointRecord * max(1, len(endpoint_list)))()
        # The texts and tokens stay referenced here until create has copied them.
        keep: List[object] = []
        for record, endpoint in zip(records, endpoint_list):
            _lib.ovra_client_endpoint_config_init(ctypes.byref(record))
            host = endpoint.host.encode("utf-8")
            if b"\0" in host:
                raise OvraError(Result.INVALID_ARGUMENT)
            token = bytes(endpoint.token)
            token_buffer = ctypes.create_string_buffer(token, len(token)) if token else None
            keep.extend((host, token_buffer))
            record.client_id = _uint(endpoint.client_id, 32)
            record.host = host
            record.port = _uint(endpoint.port, 16)
            record.token = ctypes.addressof(token_buffer) if token_buffer is not None else None
            record.token_length = _uint(len(token), 32)
        config.endpoints = records
        config.endpoint_count = len(endpoint_list)

        # The C function objects live as long as the client: the library calls
        # them until destroy has returned.
        self._on_message = on_message
        self._on_log = on_log
        self._on_state = on_state
        self._message_trampoline = _native.MessageCallback(self._deliver_message) if on_message is not None else None
        self._log_trampoline = _native.LogCallback(self._deliver_log) if on_log is not None else None
        self._state_trampoline = _native.StateCallback(self._deliver_state) if on_state is not None else None
        if self._message_trampoline is not None:
            config.on_message = self._message_trampoline
        if self._log_trampoline is not None:
            config.on_log = self._log_trampoline
        if self._state_trampoline is not None:
            config.on_state = self._state_trampoline

        handle = ctypes.c_void_p()
        _check(_lib.ovra_client_create(ctypes.byref(config), ctypes.byref(handle)))
        del keep
        self._handle = handle.value
        self.endpoint_ids = tuple(endpoint.client_id for endpoint in endpoint_list)
        with _open_lock:
            _open_clients.add(self)

    # -- lifecycle ---------------------------------------------------------

    def __enter__(self) -> "Client":
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def start(self) -> None:
        if _library_thread.client is self:
            _check(self._call(_lib.ovra_client_start))  # refused by the library
        with self._lifecycle:
            _check(self._call(_lib.ovra_client_start))

    def stop(self) -> None:
        if _library_thread.client is self:
            _check(self._call(_lib.ovra_client_stop))  # refused by the library
        with self._lifecycle:
            code = self._call(_lib.ovra_client_stop)
            if code == Result.OK:
                self._release_thread_states()
        _check(code)

    def close(self) -> None:
        """Stop the client and free it. Later calls answer as the library does for a null client."""
        if _library_thread.client is self:
            # The library refuses to stop on the client's own threads, and
            # this close then changes nothing either.
            _check(self._call(_lib.ovra_client_stop))
        with self._guard:
            while self._closing:
                self._guard.wait()
            handle = self._handle
            if handle is None:
                return
            self._handle = None
            self._closing = True
        try:
            # Calls already under way end once the client is stopped; stopping
            # again covers a start() that raced with this close().
            while True:
                with self._lifecycle:
                    if _lib.ovra_client_stop(handle) == Result.OK:
                        self._release_thread_states()
                with self._guard:
                    if self._in_flight == 0 or self._guard.wait_for(lambda: self._in_flight == 0, 0.1):
                        break
            with self._lifecycle:
                code = _lib.ovra_client_destroy(handle)
                if code == Result.OK:
                    self._release_thread_states()
            _check(code)
        finally:
            with self._guard:
                self._closing = False
                self._guard.notify_all()
            with _open_lock:
                _open_clients.discard(self)

    # -- messages ----------------------------------------------------------

    def read(self, endpoint_id: int, timeout: Optional[float] = None) -> Optional[bytes]:
        """The endpoint's next message; None when none came within timeout seconds (None waits without limit).

        Raises OvraError(3) once the client is stopped and the endpoint's queue is empty.
        """
        if timeout is None:
            timeout_ms = _native.WAIT_FOREVER
        else:
            if not timeout >= 0:
                raise ValueError("timeout must be None or a number of seconds >= 0")
            milliseconds = timeout * 1000
            timeout_ms = (
                _native.WAIT_FOREVER - 1 if milliseconds >= _native.WAIT_FOREVER - 1 else math.ceil(milliseconds)
            )
        if endpoint_id.__class__ is not int or not 0 <= endpoint_id <= _UINT32_MAX:
            endpoint_id = _uint(endpoint_id, 32)
        try:
            buffer, length, length_reference = self._buffers.slot
        except AttributeError:
            buffer = ctypes.create_string_buffer(_native.MAX_PAYLOAD_BYTES)
            length = ctypes.c_uint32()
            length_reference = ctypes.byref(length)
            self._buffers.slot = (buffer, length, length_reference)
        # What _call does, written out: this is the path of every message.
        lock = self._lock
        with lock:
            handle = self._handle
            self._in_flight += 1
        try:
            code = _read(handle, endpoint_id, buffer, _native.MAX_PAYLOAD_BYTES, length_reference, timeout_ms)
        finally:
            with lock:
                self._in_flight -= 1
                if self._closing and self._in_flight == 0:
                    self._guard.notify_all()
        if code == 0:
            return cast(bytes, buffer[: length.value])
        if code == 1:
            return None
        raise OvraError(code)

    def messages(self, endpoint_id: int) -> Iterator[bytes]:
        """Every message of one endpoint, waiting for each; ends when the endpoint answers STOPPED."""
        while True:
            try:
                message = self.read(endpoint_id)
            except OvraError as error:
                if error.code == Result.STOPPED:
                    return
                raise
            if message is not None:
                yield message

    # -- statistics and last error -----------------------------------------

    def stats(self, endpoint_id: int) -> Stats:
        record = _native.StatsRecord()
        _lib.ovra_client_stats_init(ctypes.byref(record))
        _check(self._call(_lib.ovra_client_get_stats, _uint(endpoint_id, 32), ctypes.byref(record)))
        values = {name: getattr(record, name) for name in _STATS_FIELDS}
        with self._errors_lock:
            values["callback_errors"] += self._callback_errors.get(record.client_id, 0)
        return Stats(**values)

    @property
    def last_error(self) -> str:
        """The client's last-error text ('' when there is none)."""
        text = self._library_last_error()
        with self._errors_lock:
            if self._message_error_mark is not None:
                if text == self._message_error_mark:
                    return MESSAGE_CALLBACK_THREW
                self._message_error_mark = None
        return text

    def _library_last_error(self) -> str:
        size = 256
        while True:
            buffer = ctypes.create_string_buffer(size)
            needed = self._call(_lib.ovra_client_copy_last_error, buffer, size)
            if needed <= size:
                return buffer.value.decode("utf-8", "replace")
            size = needed

    # -- internals ---------------------------------------------------------

    def _call(self, function: Callable[..., int], *arguments: object) -> int:
        with self._lock:
            handle = self._handle
            self._in_flight += 1
        try:
            # A closed client passes null, which the library answers itself.
            return function(handle, *arguments)
        finally:
            with self._lock:
                self._in_flight -= 1
                if self._closing and self._in_flight == 0:
                    self._guard.notify_all()

    def _adopt_thread(self) -> None:
        """Keep the calling library thread's thread state until a stop has joined the thread."""
        try:
            _library_thread.client = self
            _python.PyGILState_Ensure()
            with self._states_lock:
                self._thread_states.append(_python.PyThreadState_Get())
        except BaseException:
            pass

    def _release_thread_states(self) -> None:
        """Only after a stop or destroy that succeeded: every thread that held a state has ended."""
        with self._states_lock:
            states, self._thread_states = self._thread_states, []
        for state in states:
            _python.PyThreadState_Clear(state)
            _python.PyThreadState_Delete(state)

    def _count_callback_error(self, client_id: int, from_message: bool) -> None:
        try:
            mark = self._library_last_error() if from_message else None
            with self._errors_lock:
                if client_id in self.endpoint_ids:
                    self._callback_errors[client_id] = self._callback_errors.get(client_id, 0) + 1
                if from_message:
                    self._message_error_mark = mark
        except BaseException:
            pass

    def _deliver_message(self, _user_data: object, client_id: int, data: Optional[int], length: int) -> None:
        if _library_thread.client is not self:
            self._adopt_thread()
        try:
            payload = ctypes.string_at(data, length) if length and data is not None else b""
            self._on_message(client_id, payload)  # type: ignore[misc]
        except BaseException:
            self._count_callback_error(client_id, True)

    def _deliver_log(self, _user_data: object, client_id: int, level: int, text: Optional[bytes]) -> None:
        if _library_thread.client is not self:
            self._adopt_thread()
        try:
            self._on_log(client_id, level, (text or b"").decode("utf-8", "replace"))  # type: ignore[misc]
        except BaseException:
            self._count_callback_error(client_id, False)

    def _deliver_state(self, _user_data: object, client_id: int, state: int, code: int) -> None:
        if _library_thread.client is not self:
            self._adopt_thread()
        try:
            self._on_state(client_id, state, code)  # type: ignore[misc]
        except BaseException:
            self._count_callback_error(client_id, False)
