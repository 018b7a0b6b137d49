"""ovra_tcp_client for Python: a client that keeps one to three TCP endpoints
connected and delivers their length-prefixed frames by read() or by callback.

    from ovra_tcp_client import Client, Endpoint

    with Client(endpoints=[Endpoint(1, "127.0.0.1", 9000, b"token")]) as client:
        for message in client.messages(1):
            ...

ovra_tcp_client.asyncio has the same client for asyncio programs.
"""

import logging as _logging

from ._client import (
    MESSAGE_CALLBACK_THREW,
    Client,
    Endpoint,
    LogLevel,
    QueueFullPolicy,
    Result,
    State,
    Stats,
)
from ._errors import (
    InvalidArgument,
    InvalidArgumentType,
    InvalidState,
    LibraryError,
    OutOfMemory,
    OvraError,
    ReentrantCall,
    Stopped,
    WrongDeliveryMode,
    error_text,
    result_string,
)
from ._native import ABI_VERSION, LIBRARY_ENVIRONMENT_VARIABLE, MAX_PAYLOAD_BYTES
from ._version import __version__

# A library's loggers stay silent until the application configures logging.
_logging.getLogger("ovra_tcp_client").addHandler(_logging.NullHandler())

__all__ = [
    "ABI_VERSION",
    "LIBRARY_ENVIRONMENT_VARIABLE",
    "MAX_PAYLOAD_BYTES",
    "MESSAGE_CALLBACK_THREW",
    "Client",
    "Endpoint",
    "InvalidArgument",
    "InvalidArgumentType",
    "InvalidState",
    "LibraryError",
    "LogLevel",
    "OutOfMemory",
    "OvraError",
    "QueueFullPolicy",
    "ReentrantCall",
    "Result",
    "State",
    "Stats",
    "Stopped",
    "WrongDeliveryMode",
    "__version__",
    "error_text",
    "result_string",
]
