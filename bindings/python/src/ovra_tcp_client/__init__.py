"""ovra_tcp_client for Python: a client that keeps one to three TCP endpoints
connected and delivers their length-prefixed frames by read() or by callback.

    from ovra_tcp_client import Client, Endpoint

    with Client(endpoints=[Endpoint(1, "127.0.0.1", 9000, b"token")]) as client:
        for message in client.messages(1):
            ...
"""

from ._client import (
    MESSAGE_CALLBACK_THREW,
    Client,
    Endpoint,
    LogLevel,
    OvraError,
    QueueFullPolicy,
    Result,
    State,
    Stats,
    result_string,
)
from ._native import ABI_VERSION, LIBRARY_ENVIRONMENT_VARIABLE, MAX_PAYLOAD_BYTES

__all__ = [
    "ABI_VERSION",
    "LIBRARY_ENVIRONMENT_VARIABLE",
    "MAX_PAYLOAD_BYTES",
    "MESSAGE_CALLBACK_THREW",
    "Client",
    "Endpoint",
    "LogLevel",
    "OvraError",
    "QueueFullPolicy",
    "Result",
    "State",
    "Stats",
    "result_string",
]
