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

Reading: every endpoint has a _Slot that holds at most one batch of messages
taken from the library with one foreign call (ovra_batch_relay). read() and
messages() hand the batch out one message at a time. Waits are cut into
slices of at most _WAIT_SLICE_MS, so the interpreter runs signal handlers
(Ctrl-C) between slices. The interpreter raises KeyboardInterrupt only at
calls, loop jumps and generator resumptions, never between the bytecodes
that take a message out of a slot and return or yield it; every other point
where an exception can land after a message was taken puts it back first in
its slot. The in-flight count that close() waits for is raised as the first
step of a try block and lowered as the first step of its finally clause, with
no call before either, so no exception leaves it raised. State that a call's
return must be recorded with (the destroy, the start) is recorded in C, by a
C-level caller, before the interpreter can raise; once the start is recorded,
start() drops the last run's batches through interrupts. close() goes on
through interrupts and raises the first one once the client is destroyed.

Forks: a child of os.fork() has none of the library's threads. An at-fork
hook marks every open client as the parent's: in the child each call raises
InvalidState, and the exit handler neither stops nor destroys it.

A Python exception cannot travel through C, so the trampolines catch every
exception a callback raises, count it the way the library counts a callback
that throws (one more callback_errors on the endpoint, and for on_message the
last error "message callback threw an exception") and report it through
sys.unraisablehook.
"""

from __future__ import annotations

import atexit
import ctypes
import dataclasses
import enum
import logging
import math
import operator
import os
import sys
import threading
import time
import warnings
from dataclasses import dataclass, field, fields
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple, Union

from . import _native
from ._errors import InvalidArgument, InvalidArgumentType, InvalidState, Stopped, error_for
from ._native import library as _lib

MESSAGE_CALLBACK_THREW = "message callback threw an exception"

_UINT32_MAX = 0xFFFFFFFF
_INT32_MAX = 0x7FFFFFFF
_MAX_ENDPOINTS = 3
_MAX_HOST_BYTES = 255
_MAX_TOKEN_BYTES = 1 << 20
_AFTER_FORK = (
    "invalid state: the client was used after fork: it belongs to the parent process; "
    "create a new Client in the child"
)
# The longest single wait in the library: Ctrl-C is seen within about this.
_WAIT_SLICE_MS = 50
# One batch: at most this many messages, in a buffer of this many bytes.
_BATCH_MESSAGES = 1024
_BATCH_BYTES = 128 * 1024

logger = logging.getLogger("ovra_tcp_client")

# CPython 3.11 and newer with the GIL switch threads and run signal handlers
# only at calls, backward jumps and generator resumptions (the "eval breaker"
# checks), so a run of bytecodes without a call is atomic: read() then takes
# a message out of its slot without the slot's lock. Older interpreters and
# builds without the GIL take the lock.
_ATOMIC_BYTECODE = (
    sys.implementation.name == "cpython"
    and sys.version_info >= (3, 11)
    and getattr(sys, "_is_gil_enabled", lambda: True)()
)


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


_LEVELS: Dict[int, LogLevel] = {int(level): level for level in LogLevel}
_STATES: Dict[int, State] = {int(state): state for state in State}
_LOGGING_LEVELS: Dict[int, int] = {LogLevel.INFO: logging.INFO, LogLevel.WARNING: logging.WARNING, LogLevel.ERROR: logging.ERROR}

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


def _check(code: int) -> None:
    if code != Result.OK:
        raise error_for(code)


@dataclass(frozen=True)
class Endpoint:
    """One server: the host's id for it, dotted IPv4 or a host name, the port, the token sent once per connection.

    client_id: any int in 0..4294967295, unique within a client; host: 1 to 255
    bytes in UTF-8; port: 1..65535; token: 0 to 1048576 bytes (default none).
    repr() shows the token's length only.
    """

    client_id: int
    host: str
    port: int
    token: bytes = field(default=b"", repr=False)

    def __repr__(self) -> str:
        token = self.token
        shown = f"{len(token)} bytes" if isinstance(token, (bytes, bytearray, memoryview)) else type(token).__name__
        return f"Endpoint(client_id={self.client_id!r}, host={self.host!r}, port={self.port!r}, token=<{shown}>)"


@dataclass(frozen=True)
class Stats:
    """One endpoint's statistics (ovra_client_stats without struct_size and reserved).

    Messages that the binding holds in its batch count as queued, not yet delivered.
    """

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
LogHandler = Callable[[int, LogLevel, str], None]
StateHandler = Callable[[int, State, int], None]


def _integer(value: object, name: str, low: int = 0, high: int = _UINT32_MAX) -> int:
    """value as an int in low..high: InvalidArgumentType for another type (bool included), else InvalidArgument."""
    if isinstance(value, bool):
        raise InvalidArgumentType(f"invalid argument: {name} must be an int, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise InvalidArgumentType(f"invalid argument: {name} must be an int, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise InvalidArgument(f"invalid argument: {name} must be in {low}..{high}, not {number}")
    return number


def _timeout(timeout: object) -> Optional[float]:
    """A timeout in seconds, checked: None (and infinity) wait without limit."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise InvalidArgumentType(
            f"invalid argument: timeout must be None or a number of seconds >= 0, not {type(timeout).__name__}"
        )
    if math.isnan(timeout) or timeout < 0:
        raise InvalidArgument(f"invalid argument: timeout must be None or a number of seconds >= 0, not {timeout!r}")
    return None if math.isinf(timeout) else float(timeout)


def _deadline(timeout: object) -> Optional[float]:
    """The deadline on the monotonic clock for a timeout in seconds (None: no limit)."""
    seconds = _timeout(timeout)
    return None if seconds is None else time.monotonic() + seconds


# The settings: the range the library accepts and what each one means, for
# the checks and texts below and for Client's docstring.
_SETTINGS: Tuple[Tuple[str, int, int, str], ...] = (
    ("queue_capacity_messages", 1, 1048576, "messages each endpoint's queue holds"),
    ("queue_full_policy", 0, 2, "a full queue: QueueFullPolicy.BLOCK (0) waits, DROP (1) drops, DISCONNECT (2) reconnects"),
    ("receive_chunk_bytes", 4096, 4194304, "bytes: each endpoint's receive buffer and the size of one receive call"),
    ("socket_receive_buffer_bytes", 1, _INT32_MAX, "bytes: the socket receive buffer (SO_RCVBUF) asked of the system"),
    ("connect_timeout_ms", 1, _INT32_MAX, "ms: time limit of one connect to one address"),
    ("token_send_timeout_ms", 1, _INT32_MAX, "ms: time limit for sending the whole token"),
    ("poll_interval_ms", 1, _INT32_MAX, "ms: readiness wait slice while receiving"),
    ("reconnect_initial_delay_ms", 1, _INT32_MAX, "ms: first backoff delay before a reconnect"),
    ("reconnect_max_delay_ms", 1, _INT32_MAX, "ms: largest backoff delay; at least reconnect_initial_delay_ms"),
    ("stable_connection_ms", 0, _INT32_MAX, "ms: a connection this long with a frame resets the backoff"),
    ("keepalive_time_ms", 1, 86400000, "ms: TCP keep-alive idle time"),
    ("keepalive_interval_ms", 1, 86400000, "ms: TCP keep-alive probe interval"),
    ("keepalive_probe_count", 1, 255, "TCP keep-alive probes; checked and kept, no socket call applies it"),
)
_DEFAULTS: Dict[str, int] = dict(_native.CONFIG_DEFAULTS)


class _ReportSite:
    """What sys.unraisablehook sees as the object of a callback's exception."""

    def __init__(self, text: str, callback: object, error: BaseException) -> None:
        self.text = text
        self.callback = callback
        self.error: Optional[BaseException] = error

    def __repr__(self) -> str:
        return self.text

    def __call__(self) -> None:
        error, self.error = self.error, None
        if error is not None:
            raise error


def _report_unraisable(text: str, callback: object, error: BaseException) -> None:
    """Pass error to sys.unraisablehook through the interpreter's own path for exceptions nobody can catch."""
    # The finaliser of a throw-away object raises it; the interpreter then
    # calls the hook with a genuine UnraisableHookArgs whose object is site.
    site = _ReportSite(text, callback, error)
    carrier = type("_CallbackError", (), {"__slots__": (), "__del__": site})
    carrier()


class _Slot:
    """One endpoint's batch: items[pos:count] are messages taken from the library and not yet handed out.

    lock guards every field; it is held while a batch is taken from the
    library, so that one reader at a time fills the slot (the lock-free take
    of read() relies on bytecode atomicity instead, see _ATOMIC_BYTECODE).
    raw is written by ovra_batch_relay, without the GIL, after every message:
    the number of messages in buffer not yet turned into items (non-zero
    only while a batch is taken, or when an exception came between the
    foreign call and the conversion). base + pos is the number of messages
    handed out since the client was made, the figure stats() reports as
    delivered. discarded counts held messages thrown away by a start.
    Every change of items, base, pos and count is a run of stores without a
    call, so an interrupt finds them all old or all new.
    """

    __slots__ = ("lock", "items", "base", "pos", "count", "raw", "raw_ref", "buffer", "ends", "discarded")

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.items: List[bytes] = []
        self.base = 0
        self.pos = 0
        self.count = 0
        self.raw = ctypes.c_uint32(0)
        self.raw_ref = ctypes.byref(self.raw)
        self.buffer: Optional[ctypes.Array[ctypes.c_char]] = None
        self.ends: Optional[ctypes.Array[ctypes.c_uint32]] = None
        self.discarded = 0

    def convert(self) -> None:
        """Turn the raw batch in buffer into items (lock held, items exhausted)."""
        count = self.raw.value
        assert self.ends is not None and self.buffer is not None
        ends = self.ends[:count]
        data = ctypes.string_at(self.buffer, ends[-1])
        items = [data[begin:end] for begin, end in zip([0] + ends, ends)]
        # No call between these stores: an interrupt lands before or after all of them.
        self.items = items
        self.base = self.base + self.pos
        self.pos = 0
        self.count = count
        self.raw.value = 0

    def put_back(self, messages: List[bytes]) -> None:
        """Messages taken but not handed out go back to the front."""
        with self.lock:
            rest = messages + self.items[self.pos : self.count]
            count = len(rest)
            returned = len(messages)
            self.items = rest
            self.base = self.base + self.pos - returned
            self.pos = 0
            self.count = count

    def discard(self) -> None:
        """Drop what the slot holds (lock held by the caller)."""
        dropped = self.count - self.pos + self.raw.value
        self.discarded = self.discarded + dropped
        self.items = []
        self.base = self.base + self.pos
        self.pos = self.count = 0
        self.raw.value = 0


def _holding_the_lock(function: Any) -> Any:
    """The same C function through a pointer that keeps the interpreter lock during the call."""
    address = ctypes.cast(function, ctypes.c_void_p).value
    if address is None:
        raise OSError(f"{function.__name__} has no address")
    return ctypes.PYFUNCTYPE(function.restype, *function.argtypes)(address)


def _read_one_with(read_function: Any) -> Callable[..., int]:
    def read_one(
        read: object,
        handle: Optional[int],
        client_id: int,
        buffer: object,
        size: int,
        ends: ctypes.Array[ctypes.c_uint32],
        _limit: int,
        out_count: Any,
        timeout_ms: int,
    ) -> int:
        """ovra_read_batch's contract with one message per call, for a package without the helper."""
        length = ctypes.c_uint32()
        code: int = read_function(handle, client_id, buffer, size, ctypes.byref(length), timeout_ms)
        if code == Result.OK:
            ends[0] = length.value
            ctypes.cast(out_count, ctypes.POINTER(ctypes.c_uint32))[0] = 1
        return code

    return read_one


# _read_batch waits with the interpreter lock given up; _take_batch takes
# what is already queued (a limit of 0) and keeps it. A reader that gave the
# lock up for every batch of a fast stream took it back each time before a
# thread woken for it could run, and the interpreter counts each of those
# hand-backs as a switch, so it never asked the reader to yield: the
# process's other Python threads (a timer, a thread sending signals) waited
# for seconds.
if _native.batch_helper is not None:
    _read_batch: Callable[..., int] = _native.batch_helper.ovra_read_batch
    _take_batch: Callable[..., int] = _holding_the_lock(_native.batch_helper.ovra_read_batch)
else:
    _read_batch = _read_one_with(_lib.ovra_client_read)
    _take_batch = _read_one_with(_holding_the_lock(_lib.ovra_client_read))
_READ_FUNCTION = ctypes.cast(_lib.ovra_client_read, ctypes.c_void_p).value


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
            warnings.warn(f"unclosed {client!r}: closed at interpreter exit", ResourceWarning, source=client)
        finally:
            try:
                client.close()
            except Exception:
                pass


def _disown_clients_in_child() -> None:
    """After os.fork(), in the child: the open clients are the parent's (their threads did not come along)."""
    global _open_lock
    # Another thread of the parent may have held the lock at the fork.
    _open_lock = threading.Lock()
    for client in _open_clients:
        client._forked = True
        client._handle = None
        client._doomed = None
        client._slots = {}
        # The interpreter deleted the thread states of the parent's other threads.
        client._thread_states = []
    _open_clients.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_disown_clients_in_child)


def _client_settings_doc() -> str:
    lines = [f"    {name}: {meaning}; {low}..{high}, default {_DEFAULTS[name]}" for name, low, high, meaning in _SETTINGS]
    return "\n".join(lines)


class Client:
    """One ovra_tcp_client client: one to three endpoints, polled with read() or served by on_message.

    Use it as a context manager (started on enter, stopped and destroyed on
    exit) or call start(), stop() and close() yourself.

    endpoints: a sequence of 1 to 3 Endpoint with distinct client_id values.
    The settings are keyword-only ints; None keeps the default:
{settings}
    on_message(client_id, data): callback delivery on the library's threads
    instead of read() and messages(); on_log(client_id, level, text) and
    on_state(client_id, state, code): log lines (default: the logger
    "ovra_tcp_client") and connection events.

    A wrong type raises InvalidArgumentType (a TypeError), a value out of its
    range InvalidArgument (a ValueError) naming the argument and the range.
    A client cannot be copied or pickled, and a forked child cannot use it.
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
        # The handle for new calls; None once close() has begun (or in a
        # forked child). Written only under _lifecycle (and by the at-fork
        # hook), read by every call without a lock.
        self._handle: Optional[int] = None
        # Every call that uses the handle appends to _calls before it reads
        # _handle and pops after the library returned, so that close() frees
        # the client only after the last such call has returned. list.append
        # and list.pop are atomic, so no lock is needed (and none that an
        # interrupt could leave held).
        self._calls: List[None] = []
        # The handle close() has taken from _handle and not yet destroyed, and
        # the destroy's result once it ran (written in C, see close()); under
        # _lifecycle. A close() that an interrupt cut short leaves them for
        # the next close() to finish.
        self._doomed: Optional[int] = None
        self._destroy_result: List[int] = []
        # Set in a forked child by the at-fork hook: every call raises.
        self._forked = False
        self.endpoint_ids: Tuple[int, ...] = ()
        # _errors_lock guards _callback_errors (per client_id, written by the
        # callback trampolines on the library's threads) and _message_error_mark.
        self._errors_lock = threading.Lock()
        self._callback_errors: Dict[int, int] = {}
        # The library's last-error text when on_message last raised, or None:
        # last_error reads "message callback threw an exception" until the
        # library's own text changes.
        self._message_error_mark: Optional[str] = None
        # _lifecycle is held by start(), stop() and close() around the
        # library's start, stop and destroy and the clean-up of the thread
        # states (close() also while it waits for the calls under way), never
        # on the client's own threads; reentrant, because clearing a thread
        # state may run finalisers. _states_lock guards
        # _thread_states, which the trampolines append to.
        self._lifecycle = threading.RLock()
        self._states_lock = threading.Lock()
        self._thread_states: List[int] = []
        # Endpoint id -> its batch (polling mode only). Replaced by an empty
        # dict on close(), so that read() finds no slot and reports the state.
        self._slots: Dict[int, _Slot] = {}
        self._all_slots: Dict[int, _Slot] = {}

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
        for name, handler in (("on_message", on_message), ("on_log", on_log), ("on_state", on_state)):
            if handler is not None and not callable(handler):
                raise InvalidArgumentType(
                    f"invalid argument: {name} must be callable or None, not {type(handler).__name__}"
                )
        config = _native.ConfigRecord()
        _lib.ovra_client_config_init(ctypes.byref(config))
        # The library's own checks, made here first so that a refusal names the argument and its range.
        for name, low, high, _meaning in _SETTINGS:
            value = settings[name]
            if value is not None:
                setattr(config, name, _integer(value, name, low, high))
        if config.reconnect_max_delay_ms < config.reconnect_initial_delay_ms:
            raise InvalidArgument(
                f"invalid argument: reconnect_max_delay_ms must be in "
                f"{config.reconnect_initial_delay_ms}..{_INT32_MAX} (at least reconnect_initial_delay_ms), "
                f"not {config.reconnect_max_delay_ms}"
            )

        if isinstance(endpoints, (str, bytes)) or not isinstance(endpoints, Sequence):
            raise InvalidArgumentType(
                f"invalid argument: endpoints must be a sequence of Endpoint, not {type(endpoints).__name__}"
            )
        endpoint_list = list(endpoints)
        if not 1 <= len(endpoint_list) <= _MAX_ENDPOINTS:
            raise InvalidArgument(
                f"invalid argument: endpoints must hold 1..{_MAX_ENDPOINTS} Endpoint, not {len(endpoint_list)}"
            )
        records = (_native.EndpointRecord * len(endpoint_list))()
        # The texts and tokens stay referenced here until create has copied them.
        keep: List[object] = []
        ids: List[int] = []
        for index, (record, endpoint) in enumerate(zip(records, endpoint_list)):
            where = f"endpoints[{index}]"
            if not isinstance(endpoint, Endpoint):
                raise InvalidArgumentType(
                    f"invalid argument: {where} must be an Endpoint, not {type(endpoint).__name__}"
                )
            _lib.ovra_client_endpoint_config_init(ctypes.byref(record))
            client_id = _integer(endpoint.client_id, f"client_id of {where}")
            if client_id in ids:
                raise InvalidArgument(
                    f"invalid argument: client_id of {where} is {client_id}, as in endpoints[{ids.index(client_id)}]; "
                    "the ids must be unique"
                )
            ids.append(client_id)
            if not isinstance(endpoint.host, str):
                raise InvalidArgumentType(
                    f"invalid argument: host of {where} must be a str, not {type(endpoint.host).__name__}"
                )
            host = endpoint.host.encode("utf-8")
            if b"\0" in host:
                raise InvalidArgument(f"invalid argument: host of {where} contains a NUL")
            if not 1 <= len(host) <= _MAX_HOST_BYTES:
                raise InvalidArgument(
                    f"invalid argument: host of {where} must be 1..{_MAX_HOST_BYTES} bytes in UTF-8, not {len(host)}"
                )
            port = _integer(endpoint.port, f"port of {where}", 1, 0xFFFF)
            if not isinstance(endpoint.token, (bytes, bytearray, memoryview)):
                raise InvalidArgumentType(
                    f"invalid argument: token of {where} must be bytes, not {type(endpoint.token).__name__}"
                )
            token = bytes(endpoint.token)
            if len(token) > _MAX_TOKEN_BYTES:
                # The length only: the token is a secret.
                raise InvalidArgument(
                    f"invalid argument: token of {where} must be 0..{_MAX_TOKEN_BYTES} bytes, not {len(token)}"
                )
            token_buffer = ctypes.create_string_buffer(token, len(token)) if token else None
            keep.extend((host, token_buffer))
            record.client_id = client_id
            record.host = host
            record.port = port
            record.token = ctypes.addressof(token_buffer) if token_buffer is not None else None
            record.token_length = len(token)
        config.endpoints = records
        config.endpoint_count = len(endpoint_list)

        # The C function objects live as long as the client: the library calls
        # them until destroy has returned. Without on_log the lines go to logging.
        self._on_message = on_message
        self._on_log: LogHandler = on_log if on_log is not None else _log_to_logging
        self._on_state = on_state
        self._message_trampoline = _native.MessageCallback(self._deliver_message) if on_message is not None else None
        self._log_trampoline = _native.LogCallback(self._deliver_log)
        self._state_trampoline = _native.StateCallback(self._deliver_state) if on_state is not None else None
        if self._message_trampoline is not None:
            config.on_message = self._message_trampoline
        config.on_log = self._log_trampoline
        if self._state_trampoline is not None:
            config.on_state = self._state_trampoline

        handle = ctypes.c_void_p()
        _check(_lib.ovra_client_create(ctypes.byref(config), ctypes.byref(handle)))
        del keep
        self._handle = handle.value
        self.endpoint_ids = tuple(ids)
        if on_message is None:
            self._all_slots = {endpoint_id: _Slot() for endpoint_id in self.endpoint_ids}
            self._slots = dict(self._all_slots)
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
        """Connect every endpoint and deliver messages until stop() or close().

        Messages held from a previous run are dropped (counted in
        messages_dropped); InvalidState while running or after close().
        """
        if self._forked:
            raise InvalidState(_AFTER_FORK)
        if _library_thread.client is self:
            _check(self._call(_lib.ovra_client_start))  # refused by the library
        with self._lifecycle:
            code = self._start_locked(list(self._slots.values()), 0)
        _check(code)

    def _start_locked(self, slots: List[_Slot], index: int) -> int:
        """The library's start with slots[index:] locked as well; drops their batches if it succeeded.

        As the library empties the rings, the batches of the last run go; the
        slots stay locked meanwhile, so that no reader fills one from either
        run in between. One with block per lock, because the interpreter
        runs a with block's exit whatever is raised.
        """
        if index < len(slots):
            with slots[index].lock:
                return self._start_locked(slots, index + 1)
        started: List[int] = []
        interrupt: Optional[BaseException] = None
        calls = self._calls
        try:
            try:
                calls.append(None)  # first in the try, and the pop first in the finally: see _call
                handle = self._handle
                if handle is None:
                    self._check_usable()
                # extend() calls the start through map(), in C: the result is
                # in the list before the interpreter can raise, so that an
                # interrupt right after it cannot hide a start that happened.
                started.extend(map(_lib.ovra_client_start, (handle,)))
            finally:
                calls.pop()
        except BaseException as error:
            if not started:
                raise
            interrupt = error
        # Once started, the batches go even through interrupts; discard() is a
        # run of stores, and on an emptied slot it drops nothing, so it may
        # run again after an interrupt.
        while True:
            try:
                if started[0] == Result.OK:
                    for slot in slots:
                        slot.discard()
                break
            except Exception:
                raise
            except BaseException as error:  # KeyboardInterrupt, SystemExit from a signal handler
                if interrupt is None:
                    interrupt = error
        if interrupt is not None:
            raise interrupt
        return started[0]

    def stop(self) -> None:
        """Disconnect and join the client's threads; reads return what is queued, then raise Stopped.

        A stopped client may be started again. ReentrantCall from a callback.
        """
        if self._forked:
            raise InvalidState(_AFTER_FORK)
        if _library_thread.client is self:
            _check(self._call(_lib.ovra_client_stop))  # refused by the library
        with self._lifecycle:
            code = self._call(_lib.ovra_client_stop)
            if code == Result.OK:
                self._release_thread_states()
        _check(code)

    def close(self) -> None:
        """Stop the client and free it; later calls raise InvalidState, and close() again does nothing.

        An interrupt (Ctrl-C) during close() does not cut it short: close()
        finishes and then raises it.
        """
        if self._forked:
            raise InvalidState(_AFTER_FORK)
        if _library_thread.client is self:
            # The library refuses to stop on the client's own threads, and
            # this close then changes nothing either.
            _check(self._call(_lib.ovra_client_stop))
        interrupt: Optional[BaseException] = None
        while True:
            try:
                self._close()
                break
            except Exception:
                raise
            except BaseException as error:  # KeyboardInterrupt, SystemExit from a signal handler
                if interrupt is None:
                    interrupt = error
        if interrupt is not None:
            raise interrupt

    def _close(self) -> None:
        """close() without its retries: each step may be cut short by an interrupt and run again."""
        with self._lifecycle:
            handle = self._handle
            if handle is not None:
                # No call between these stores: the handle is either still
                # the one for new calls or already the one to destroy.
                self._doomed = handle
                self._handle = None
                self._slots = {}
            handle = self._doomed
            if handle is None:
                return
            result = self._destroy_result
            # Calls under way end once the client is stopped (unless an
            # earlier close() got as far as the destroy).
            while not result:
                if _lib.ovra_client_stop(handle) == Result.OK:
                    self._release_thread_states()
                for _ in range(100):
                    if not self._calls:
                        break
                    time.sleep(0.001)
                else:
                    continue
                break
            if not result:
                # extend() calls the destroy through map(), in C: the result is
                # in the list before the interpreter can raise, so an
                # interrupted close() never destroys twice.
                result.extend(map(_lib.ovra_client_destroy, (handle,)))
            if result[0] == Result.OK:
                self._release_thread_states()
            with _open_lock:
                _open_clients.discard(self)
            self._doomed = None
        _check(result[0])

    @property
    def closed(self) -> bool:
        """True once close() has begun (and in a forked child)."""
        return self._handle is None

    def __repr__(self) -> str:
        state = "unusable after fork" if self._forked else "closed" if self._handle is None else "open"
        return f"<ovra_tcp_client.Client endpoints={self.endpoint_ids!r} {state}>"

    def __copy__(self) -> "Client":
        raise TypeError("an ovra_tcp_client.Client cannot be copied: it owns a native client; create another Client")

    def __deepcopy__(self, memo: object) -> "Client":
        raise TypeError("an ovra_tcp_client.Client cannot be copied: it owns a native client; create another Client")

    def __reduce_ex__(self, protocol: object) -> Tuple[Any, ...]:
        raise TypeError(
            "an ovra_tcp_client.Client cannot be pickled: it owns a native client and its threads, "
            "which cannot leave this process"
        )

    @property
    def _in_flight(self) -> int:
        """How many calls are inside the library."""
        return len(self._calls)

    # -- messages ----------------------------------------------------------

    def read(self, endpoint_id: int, timeout: Optional[float] = None) -> Optional[bytes]:
        """The endpoint's next message; None when none came within timeout seconds (None waits without limit).

        Raises Stopped once the client is stopped and the endpoint's queue is
        empty, WrongDeliveryMode in callback mode and InvalidState after close().
        """
        try:
            slot = self._slots.get(endpoint_id)
        except TypeError:  # unhashable: _slot() names the argument
            slot = None
        if slot is None or timeout is not None or endpoint_id.__class__ is not int:
            endpoint_id = _integer(endpoint_id, "endpoint_id")
            slot = self._slot(endpoint_id)
            deadline = _deadline(timeout)
        elif _ATOMIC_BYTECODE:
            # Taken and returned without a call in between: neither another
            # thread nor an exception can come between the take and the return.
            i = slot.pos
            if i < slot.count:
                slot.pos = i + 1
                return slot.items[i]
            deadline = None
        else:
            deadline = None
        while True:
            taken = False
            try:
                with slot.lock:
                    i = slot.pos
                    if i < slot.count:
                        slot.pos = i + 1
                        message = slot.items[i]
                        taken = True
                if taken:
                    return message
            except BaseException:
                if taken:
                    slot.put_back([message])
                raise
            if not self._fill(slot, endpoint_id, deadline):
                return None

    def messages(self, endpoint_id: int) -> Iterator[bytes]:
        """Every message of one endpoint, waiting for each; ends when the endpoint is stopped and drained.

        Leaving the loop early (break, an exception, Ctrl-C) keeps the messages
        not yet yielded: the next read() or messages() returns them first.
        """
        number = _integer(endpoint_id, "endpoint_id")
        return self._iterate(self._slot(number), number)

    def _iterate(self, slot: _Slot, endpoint_id: int) -> Iterator[bytes]:
        items: Optional[List[bytes]] = None
        k = end = 0
        try:
            while True:
                with slot.lock:
                    items = slot.items
                    start = slot.pos
                    end = slot.count
                    k = start - 1  # items[start..k] have been yielded
                    slot.pos = end
                for k in range(start, end):
                    yield items[k]
                items = None
                if start == end:
                    self._fill(slot, endpoint_id, None)
        except Stopped:
            return
        finally:
            if items is not None and k + 1 < end:
                slot.put_back(items[k + 1 : end])

    def _slot(self, endpoint_id: object) -> _Slot:
        """The endpoint's slot, or the exception that a read of it raises."""
        number = _integer(endpoint_id, "endpoint_id")
        slot = self._slots.get(number)
        if slot is not None:
            return slot
        self._check_usable()
        if self._on_message is not None:
            raise error_for(Result.WRONG_DELIVERY_MODE)
        raise self._no_endpoint(number)

    def _check_usable(self) -> None:
        """InvalidState after close() and in a forked child."""
        if self._forked:
            raise InvalidState(_AFTER_FORK)
        if self._handle is None:
            raise InvalidState("invalid state: the client is closed")

    def _no_endpoint(self, number: int) -> InvalidArgument:
        known = ", ".join(str(endpoint_id) for endpoint_id in self.endpoint_ids)
        return InvalidArgument(f"invalid argument: no endpoint has the id {number}; endpoint_id must be one of {known}")

    def _fill(self, slot: _Slot, endpoint_id: int, deadline: Optional[float]) -> bool:
        """Wait until the slot holds a message (True) or the deadline passes (False); raises Stopped and failures."""
        while True:
            with slot.lock:
                if slot.pos < slot.count:
                    return True
                if slot.raw.value:
                    slot.convert()
                    return True
                if deadline is None:
                    timeout_ms = _WAIT_SLICE_MS
                else:
                    remaining = deadline - time.monotonic()
                    timeout_ms = max(0, min(_WAIT_SLICE_MS, math.ceil(remaining * 1000)))
                if slot.ends is None:
                    # Both made before either is stored: an interrupt leaves neither or both.
                    buffer = ctypes.create_string_buffer(_BATCH_BYTES)
                    ends = (ctypes.c_uint32 * _BATCH_MESSAGES)()
                    slot.buffer = buffer
                    slot.ends = ends
                calls = self._calls
                try:
                    calls.append(None)  # first in the try, and the pop first in the finally: see _call
                    handle = self._handle
                    if handle is None:
                        if self._forked:
                            raise InvalidState(_AFTER_FORK)
                        # Closed while this read waited: the endpoint is stopped for good.
                        raise Stopped()
                    batch = (
                        _READ_FUNCTION,
                        handle,
                        endpoint_id,
                        slot.buffer,
                        _BATCH_BYTES,
                        slot.ends,
                        _BATCH_MESSAGES,
                        slot.raw_ref,
                    )
                    code = _take_batch(*batch, 0)
                    if code == Result.TIMEOUT and timeout_ms != 0:
                        code = _read_batch(*batch, timeout_ms)
                finally:
                    calls.pop()
                if code == Result.OK:
                    slot.convert()
                    return True
            if code == Result.TIMEOUT:
                if deadline is not None and time.monotonic() >= deadline:
                    return False
                continue
            raise error_for(code)

    # -- statistics and last error -----------------------------------------

    def stats(self, endpoint_id: int) -> Stats:
        """A copy of the endpoint's statistics; does not wait.

        Messages the binding holds in its batch count as queued, not yet
        delivered: messages_delivered is what read() and messages() handed
        out, and it never goes down while the client runs (a messages() loop
        left early gives back what it had taken and not yet yielded).
        """
        number = _integer(endpoint_id, "endpoint_id")
        self._check_usable()
        if number not in self.endpoint_ids:
            raise self._no_endpoint(number)
        record = _native.StatsRecord()
        _lib.ovra_client_stats_init(ctypes.byref(record))
        _check(self._call(_lib.ovra_client_get_stats, number, ctypes.byref(record)))
        values = {name: getattr(record, name) for name in _STATS_FIELDS}
        with self._errors_lock:
            values["callback_errors"] += self._callback_errors.get(record.client_id, 0)
        slot = self._all_slots.get(number)
        if slot is not None:
            # Read after the library's figures, and as one expression: the
            # library counted every message handed out by then, and more.
            handed = slot.base + slot.pos
            discarded = slot.discarded
            held = values["messages_delivered"] - handed - discarded
            values["messages_delivered"] = handed
            values["messages_dropped"] += discarded
            values["queue_depth_messages"] += max(0, held)
        return Stats(**values)

    @property
    def last_error(self) -> str:
        """The client's last-error text ('' when there is none)."""
        self._check_usable()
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
        calls = self._calls
        try:
            # The interpreter raises an interrupt only after a call (or at a
            # function's entry, a loop's jump): nothing comes before the append
            # in the try, and nothing before the pop in the finally, so the two
            # always pair up.
            calls.append(None)
            handle = self._handle
            if handle is None:
                self._check_usable()
            return function(handle, *arguments)
        finally:
            calls.pop()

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
        states = self._thread_states
        while states:
            # One at a time, each off the list before it is freed: an interrupt
            # leaves at most one state to the interpreter's own clean-up at
            # exit, and never frees one twice.
            with self._states_lock:
                state = states.pop()
            _python.PyThreadState_Clear(state)
            _python.PyThreadState_Delete(state)

    def _callback_failed(self, client_id: int, name: str, callback: object, error: BaseException) -> None:
        try:
            from_message = name == "on_message"
            mark = self._library_last_error() if from_message and self._handle is not None else None
            with self._errors_lock:
                if client_id in self.endpoint_ids:
                    self._callback_errors[client_id] = self._callback_errors.get(client_id, 0) + 1
                if from_message:
                    self._message_error_mark = mark
            _report_unraisable(f"{name} callback of ovra_tcp_client endpoint {client_id}", callback, error)
        except BaseException:
            pass

    def _deliver_message(self, _user_data: object, client_id: int, data: Optional[int], length: int) -> None:
        if _library_thread.client is not self:
            self._adopt_thread()
        try:
            payload = ctypes.string_at(data, length) if length and data is not None else b""
            self._on_message(client_id, payload)  # type: ignore[misc]
        except BaseException as error:
            self._callback_failed(client_id, "on_message", self._on_message, error)

    def _deliver_log(self, _user_data: object, client_id: int, level: int, text: Optional[bytes]) -> None:
        if _library_thread.client is not self:
            self._adopt_thread()
        try:
            self._on_log(client_id, _LEVELS.get(level, level), (text or b"").decode("utf-8", "replace"))  # type: ignore[arg-type]
        except BaseException as error:
            self._callback_failed(client_id, "on_log", self._on_log, error)

    def _deliver_state(self, _user_data: object, client_id: int, state: int, code: int) -> None:
        if _library_thread.client is not self:
            self._adopt_thread()
        try:
            self._on_state(client_id, _STATES.get(state, state), code)  # type: ignore[misc, arg-type]
        except BaseException as error:
            self._callback_failed(client_id, "on_state", self._on_state, error)


def _log_to_logging(client_id: int, level: Union[LogLevel, int], text: str) -> None:
    """The log lines of a client without on_log: logger "ovra_tcp_client", with endpoint_id in the record."""
    python_level = _LOGGING_LEVELS.get(level, logging.ERROR)
    if logger.isEnabledFor(python_level):
        logger.log(python_level, "endpoint %d: %s", client_id, text, extra={"endpoint_id": client_id})


def held_by_reader(stats: Stats, handed: int) -> Stats:
    """stats of a reader that has handed out handed messages of those the batches gave it: the rest count as queued."""
    held = stats.messages_delivered - handed
    return dataclasses.replace(
        stats,
        messages_delivered=handed,
        queue_depth_messages=stats.queue_depth_messages + max(0, held),
    )


def batch_read(client: Client, endpoint_id: int, timeout: Optional[float]) -> Tuple[List[bytes], bool]:
    """Every message the endpoint's batch holds, waiting up to timeout for one: (messages, stopped).

    For the asyncio client's readers: the messages leave the slot and are the
    caller's to keep. An empty list is a time-out.
    """
    slot = client._slot(endpoint_id)
    deadline = _deadline(timeout)
    # The asyncio readers run on threads of their own, which no KeyboardInterrupt reaches.
    try:
        if not client._fill(slot, endpoint_id, deadline):
            return [], False
    except Stopped:
        return [], True
    with slot.lock:
        items = slot.items[slot.pos : slot.count]
        slot.pos = slot.count
    return items, False


if Client.__doc__ is not None:  # None under python -OO
    Client.__doc__ = Client.__doc__.format(settings=_client_settings_doc())
