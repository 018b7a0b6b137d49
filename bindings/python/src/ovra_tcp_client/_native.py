"""Loading the shared library and declaring its records and functions.

The records mirror include/ovra_tcp_client.h field by field. At import the
declarations are checked against the library itself: the sizes that the three
initialisers stamp, the defaults that ovra_client_config_init writes (which
catches fields declared in the wrong order) and the ABI version.

The wheels also bundle ovra_batch_relay, a small library of the package's own
that takes a batch of messages with one foreign call (bindings/native).
It is found beside the package or beside the library; without it the package
reads one message per call, which gives the same results more slowly.
"""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path
from typing import List, Optional, Sequence, Tuple, Type

ABI_VERSION = 1
MAX_PAYLOAD_BYTES = 1000
WAIT_FOREVER = 0xFFFFFFFF

LIBRARY_ENVIRONMENT_VARIABLE = "OVRA_TCP_CLIENT_LIBRARY"
BATCH_ENVIRONMENT_VARIABLE = "OVRA_BATCH_RELAY_LIBRARY"

if sys.platform == "win32":
    LIBRARY_NAMES: Tuple[str, ...] = ("ovra_tcp_client.dll",)
    BATCH_LIBRARY_NAME = "ovra_batch_relay.dll"
elif sys.platform == "darwin":
    LIBRARY_NAMES = ("libovra_tcp_client.1.dylib", "libovra_tcp_client.dylib")
    BATCH_LIBRARY_NAME = "libovra_batch_relay.dylib"
else:
    LIBRARY_NAMES = ("libovra_tcp_client.so.1", "libovra_tcp_client.so")
    BATCH_LIBRARY_NAME = "libovra_batch_relay.so"

MessageCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32)
LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32, ctypes.c_char_p)
StateCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32, ctypes.c_int32)


class EndpointRecord(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("client_id", ctypes.c_uint32),
        ("host", ctypes.c_char_p),
        ("port", ctypes.c_uint16),
        ("token", ctypes.c_void_p),
        ("token_length", ctypes.c_uint32),
    ]


class ConfigRecord(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("abi_version", ctypes.c_uint32),
        ("endpoints", ctypes.POINTER(EndpointRecord)),
        ("endpoint_count", ctypes.c_uint32),
        ("queue_capacity_messages", ctypes.c_uint32),
        ("queue_full_policy", ctypes.c_uint32),
        ("receive_chunk_bytes", ctypes.c_uint32),
        ("socket_receive_buffer_bytes", ctypes.c_uint32),
        ("connect_timeout_ms", ctypes.c_uint32),
        ("token_send_timeout_ms", ctypes.c_uint32),
        ("poll_interval_ms", ctypes.c_uint32),
        ("reconnect_initial_delay_ms", ctypes.c_uint32),
        ("reconnect_max_delay_ms", ctypes.c_uint32),
        ("stable_connection_ms", ctypes.c_uint32),
        ("keepalive_time_ms", ctypes.c_uint32),
        ("keepalive_interval_ms", ctypes.c_uint32),
        ("keepalive_probe_count", ctypes.c_uint32),
        ("on_message", MessageCallback),
        ("on_log", LogCallback),
        ("on_state", StateCallback),
        ("user_data", ctypes.c_void_p),
    ]


class StatsRecord(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("client_id", ctypes.c_uint32),
        ("connected", ctypes.c_uint32),
        ("actual_socket_receive_buffer_bytes", ctypes.c_uint32),
        ("bytes_received", ctypes.c_uint64),
        ("frames_received", ctypes.c_uint64),
        ("messages_queued", ctypes.c_uint64),
        ("messages_delivered", ctypes.c_uint64),
        ("messages_dropped", ctypes.c_uint64),
        ("queue_full_events", ctypes.c_uint64),
        ("queue_full_wait_ns", ctypes.c_uint64),
        ("connect_attempts", ctypes.c_uint64),
        ("reconnects", ctypes.c_uint64),
        ("receive_errors", ctypes.c_uint64),
        ("protocol_errors", ctypes.c_uint64),
        ("callback_errors", ctypes.c_uint64),
        ("queue_depth_messages", ctypes.c_uint64),
        ("queue_capacity_messages", ctypes.c_uint64),
        ("last_receive_unix_ns", ctypes.c_uint64),
        ("last_error_code", ctypes.c_int32),
        ("reserved", ctypes.c_uint32),
    ]


# The twelve exported functions: name, result type, argument types.
_PROTOTYPES = (
    ("ovra_client_get_abi_version", ctypes.c_uint32, ()),
    ("ovra_client_result_string", ctypes.c_char_p, (ctypes.c_int32,)),
    ("ovra_client_config_init", None, (ctypes.c_void_p,)),
    ("ovra_client_endpoint_config_init", None, (ctypes.c_void_p,)),
    ("ovra_client_stats_init", None, (ctypes.c_void_p,)),
    ("ovra_client_create", ctypes.c_int32, (ctypes.POINTER(ConfigRecord), ctypes.POINTER(ctypes.c_void_p))),
    ("ovra_client_start", ctypes.c_int32, (ctypes.c_void_p,)),
    ("ovra_client_stop", ctypes.c_int32, (ctypes.c_void_p,)),
    ("ovra_client_destroy", ctypes.c_int32, (ctypes.c_void_p,)),
    (
        "ovra_client_read",
        ctypes.c_int32,
        (
            ctypes.c_void_p,
            ctypes.c_uint32,
            ctypes.c_void_p,
            ctypes.c_uint32,
            ctypes.POINTER(ctypes.c_uint32),
            ctypes.c_uint32,
        ),
    ),
    ("ovra_client_get_stats", ctypes.c_int32, (ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(StatsRecord))),
    ("ovra_client_copy_last_error", ctypes.c_uint32, (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32)),
)

# What ovra_client_config_init writes besides struct_size; a field declared
# out of place reads another field's default and fails the check.
CONFIG_DEFAULTS = (
    ("abi_version", ABI_VERSION),
    ("endpoint_count", 0),
    ("queue_capacity_messages", 16384),
    ("queue_full_policy", 2),
    ("receive_chunk_bytes", 262144),
    ("socket_receive_buffer_bytes", 16777216),
    ("connect_timeout_ms", 3000),
    ("token_send_timeout_ms", 1000),
    ("poll_interval_ms", 50),
    ("reconnect_initial_delay_ms", 100),
    ("reconnect_max_delay_ms", 3000),
    ("stable_connection_ms", 5000),
    ("keepalive_time_ms", 30000),
    ("keepalive_interval_ms", 10000),
    ("keepalive_probe_count", 3),
)


def candidate_paths() -> List[str]:
    """The places tried, in order: the environment variable, beside the package, the system search."""
    candidates: List[str] = []
    configured = os.environ.get(LIBRARY_ENVIRONMENT_VARIABLE)
    if configured:
        candidates.append(configured)
    here = Path(__file__).resolve().parent
    candidates.extend(str(here / name) for name in LIBRARY_NAMES)
    candidates.extend(LIBRARY_NAMES)
    return candidates


def load_library(candidates: Optional[Sequence[str]] = None) -> ctypes.CDLL:
    tried: List[str] = []
    for candidate in candidate_paths() if candidates is None else candidates:
        is_path = os.sep in candidate or (os.altsep is not None and os.altsep in candidate)
        if is_path and not os.path.exists(candidate):
            tried.append(f"{candidate} (no such file)")
            continue
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
            continue
        try:
            declare_functions(library)
        except AttributeError as error:
            tried.append(f"{candidate} ({error})")
            continue
        return library
    raise ImportError(
        "ovra_tcp_client: cannot load the shared library; tried:\n  "
        + "\n  ".join(tried)
        + f"\nSet {LIBRARY_ENVIRONMENT_VARIABLE} to the library's path."
    )


def declare_functions(library: ctypes.CDLL) -> None:
    for name, result_type, argument_types in _PROTOTYPES:
        function = getattr(library, name)
        function.restype = result_type
        function.argtypes = argument_types


def check_records(
    library: ctypes.CDLL,
    config: Type[ctypes.Structure] = ConfigRecord,
    endpoint: Type[ctypes.Structure] = EndpointRecord,
    stats: Type[ctypes.Structure] = StatsRecord,
) -> None:
    """Raise ImportError unless the record declarations and the ABI version match the library."""
    abi = library.ovra_client_get_abi_version()
    if abi != ABI_VERSION:
        raise ImportError(f"ovra_tcp_client: the library has ABI version {abi}; this package needs {ABI_VERSION}")
    for record_type, initialiser in (
        (config, library.ovra_client_config_init),
        (endpoint, library.ovra_client_endpoint_config_init),
        (stats, library.ovra_client_stats_init),
    ):
        # Room to spare, so that a library record larger than the declaration
        # is written into owned memory and reported instead of corrupting it.
        declared = ctypes.sizeof(record_type)
        room = (ctypes.c_uint8 * (declared + 256))()
        initialiser(ctypes.addressof(room))
        stamped = ctypes.c_uint32.from_buffer(room).value
        if stamped != declared:
            raise ImportError(
                f"ovra_tcp_client: {record_type.__name__} is declared with {declared} bytes "
                f"but the library's initialiser stamps {stamped}"
            )
        if record_type is config:
            filled = record_type.from_buffer(room)
            for field, expected in CONFIG_DEFAULTS:
                actual = getattr(filled, field, None)
                if actual != expected:
                    raise ImportError(
                        f"ovra_tcp_client: {record_type.__name__}.{field} reads {actual!r} after "
                        f"ovra_client_config_init, not the default {expected}; the declaration "
                        "does not match the library's record"
                    )


# ovra_read_batch(read, client, client_id, buffer, buffer_size, ends, max_messages, out_count, timeout_ms)
_BATCH_ARGUMENTS = (
    ctypes.c_void_p,
    ctypes.c_void_p,
    ctypes.c_uint32,
    ctypes.c_void_p,
    ctypes.c_uint32,
    ctypes.c_void_p,
    ctypes.c_uint32,
    ctypes.c_void_p,
    ctypes.c_uint32,
)


def load_batch_helper(library: ctypes.CDLL) -> Optional[ctypes.CDLL]:
    """ovra_batch_relay from the path in OVRA_BATCH_RELAY_LIBRARY (alone, when set), else from beside
    the package or beside the library; None when there is none."""
    configured = os.environ.get(BATCH_ENVIRONMENT_VARIABLE)
    if configured:
        candidates = [Path(configured)]
    else:
        candidates = [Path(__file__).resolve().parent / BATCH_LIBRARY_NAME]
        loaded = getattr(library, "_name", None)
        if loaded and (os.sep in loaded or (os.altsep is not None and os.altsep in loaded)):
            candidates.append(Path(loaded).resolve().parent / BATCH_LIBRARY_NAME)
    for candidate in candidates:
        if not candidate.exists():
            continue
        try:
            helper = ctypes.CDLL(str(candidate))
            function = helper.ovra_read_batch
        except (OSError, AttributeError):
            continue
        function.restype = ctypes.c_int32
        function.argtypes = _BATCH_ARGUMENTS
        return helper
    return None


library = load_library()
check_records(library)
batch_helper = load_batch_helper(library)
