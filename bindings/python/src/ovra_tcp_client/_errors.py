"""The exception classes and the texts of every code a host can see.

OvraError carries a code and a text; each failure code of the library has a
subclass, so that a host catches what it can handle (InvalidArgument is also
a ValueError, OutOfMemory a MemoryError; InvalidArgumentType, a value of the
wrong type, is an InvalidArgument and a TypeError). Stopped is what a read
raises once the endpoint is stopped and drained. Every class pickles, so that
an error can cross a process pool.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple, Type

from ._native import library as _lib


def result_string(code: int) -> str:
    """The library's static text for a result code ("unknown result" for others)."""
    text: Optional[bytes] = _lib.ovra_client_result_string(int(code))
    return text.decode("utf-8", "replace") if text is not None else ""


class OvraError(Exception):
    """A result of the library that is a failure: its code and a text (by default the library's text for it)."""

    def __init__(self, code: int, text: Optional[str] = None) -> None:
        self.code = int(code)
        self.text = result_string(code) if text is None else text
        super().__init__(self.code, self.text)

    def __str__(self) -> str:
        return f"{self.text} ({self.code})"

    def __reduce__(self) -> Tuple[Any, ...]:
        # BaseException pickles as cls(*args), which the subclasses' own
        # signatures do not take; the attributes set after creation travel too.
        return (_rebuild, (type(self), self.code, self.text), self.__dict__)


def _rebuild(cls: Type["OvraError"], code: int, text: str) -> "OvraError":
    """An unpickled OvraError or subclass: the code and text it was pickled with."""
    if issubclass(cls, _CodedError):
        return cls(text)
    return cls(code, text)


class _CodedError(OvraError):
    """A subclass fixed to one code; the text defaults to the library's and may add detail."""

    result_code = 0

    def __init__(self, text: Optional[str] = None) -> None:
        super().__init__(self.result_code, text)


class Stopped(_CodedError):
    """A read of an endpoint whose client is stopped (or never started) and whose queue is empty."""

    result_code = 3


class InvalidArgument(_CodedError, ValueError):
    """A wrong value: rejected by the binding's checks or by the library (-1)."""

    result_code = -1


class InvalidArgumentType(InvalidArgument, TypeError):
    """A value of the wrong type (a str for a number, a bool for a port): an InvalidArgument and a TypeError (-1)."""


class InvalidState(_CodedError):
    """A call the client's state does not allow: a start while running, any call after close() (-2)."""

    result_code = -2


class OutOfMemory(_CodedError, MemoryError):
    """The library ran out of memory (-3)."""

    result_code = -3


class LibraryError(_CodedError):
    """The library's system error (-4): a thread or the socket runtime failed; see Client.last_error."""

    result_code = -4


class WrongDeliveryMode(_CodedError):
    """read() or messages() on a client configured with on_message (-5)."""

    result_code = -5


class ReentrantCall(_CodedError):
    """stop() or close() called from one of the client's own callbacks (-6)."""

    result_code = -6


_ERROR_CLASSES: Dict[int, Type[_CodedError]] = {
    cls.result_code: cls
    for cls in (Stopped, InvalidArgument, InvalidState, OutOfMemory, LibraryError, WrongDeliveryMode, ReentrantCall)
}


def error_for(code: int, text: Optional[str] = None) -> OvraError:
    """The exception for a result code: its subclass when it has one, else OvraError."""
    cls = _ERROR_CLASSES.get(int(code))
    if cls is not None:
        return cls(text)
    return OvraError(code, text)


# The connection failure codes of DISCONNECTED events, last_error_code and log
# lines: Windows Sockets and resolver values on both platforms, with their
# names and what they mean for a host (the table of docs/guide.md).
_SOCKET_CODES: Dict[int, Tuple[str, str]] = {
    8: ("WSA_NOT_ENOUGH_MEMORY", "the resolver ran out of memory"),
    10004: ("WSAEINTR", "a call was interrupted; retried inside, never reported as a failure"),
    10009: ("WSAEBADF", "the socket became invalid during a wait"),
    10013: ("WSAEACCES", "permission denied (a firewall rule, for example)"),
    10014: ("WSAEFAULT", "the system saw a bad address in a call (a fault in the library; please report it)"),
    10022: ("WSAEINVAL", "the system refused an argument of a socket or resolver call"),
    10024: ("WSAEMFILE", "no socket could be made: the process or the system has too many open files"),
    10035: ("WSAEWOULDBLOCK", "nothing to do yet; handled inside, never reported as a failure"),
    10036: ("WSAEINPROGRESS", "a connect is under way; handled inside"),
    10037: ("WSAEALREADY", "a connect is already under way; handled inside"),
    10038: ("WSAENOTSOCK", "the handle is not a socket"),
    10039: ("WSAEDESTADDRREQ", "no destination address"),
    10040: ("WSAEMSGSIZE", "a message too long for the socket"),
    10041: ("WSAEPROTOTYPE", "wrong protocol for the socket type"),
    10042: ("WSAENOPROTOOPT", "a socket option the system does not know (in an option's warning log line)"),
    10043: ("WSAEPROTONOSUPPORT", "TCP is not supported"),
    10044: ("WSAESOCKTNOSUPPORT", "stream sockets are not supported"),
    10045: ("WSAEOPNOTSUPP", "the operation is not supported on the socket"),
    10046: ("WSAEPFNOSUPPORT", "the protocol family is not supported"),
    10047: ("WSAEAFNOSUPPORT", "IPv4 is not supported"),
    10048: ("WSAEADDRINUSE", "no local port free"),
    10049: ("WSAEADDRNOTAVAIL", "the address is not valid for connecting"),
    10050: ("WSAENETDOWN", "the network is down"),
    10051: ("WSAENETUNREACH", "no route to the network"),
    10052: ("WSAENETRESET", "the network dropped the connection"),
    10053: ("WSAECONNABORTED", "the connection was aborted locally"),
    10054: ("WSAECONNRESET", "the server reset the connection, or an error or hang-up was seen during a wait"),
    10055: ("WSAENOBUFS", "the system is out of buffers or memory"),
    10056: ("WSAEISCONN", "the socket is already connected"),
    10057: ("WSAENOTCONN", "the socket is not connected"),
    10058: ("WSAESHUTDOWN", "the socket was shut down"),
    10059: ("WSAETOOMANYREFS", "too many references"),
    10060: ("WSAETIMEDOUT", "connect_timeout_ms or token_send_timeout_ms ran out, or the system gave up on the connection (keep-alive, retransmissions)"),
    10061: ("WSAECONNREFUSED", "the connection was refused: nothing listens on the port"),
    10062: ("WSAELOOP", "too many symbolic links (a path-like argument)"),
    10063: ("WSAENAMETOOLONG", "a name too long"),
    10064: ("WSAEHOSTDOWN", "the host is down"),
    10065: ("WSAEHOSTUNREACH", "no route to the host"),
    10107: ("WSASYSCALLFAILURE", "Linux only: an error without a Windows Sockets counterpart"),
    10109: ("WSATYPE_NOT_FOUND", "the resolver refused the service"),
    11001: ("WSAHOST_NOT_FOUND", "the name does not exist, or has no IPv4 address"),
    11002: ("WSATRY_AGAIN", "the resolver failed for now (the next cycle tries again)"),
    11003: ("WSANO_RECOVERY", "the resolver failed for good"),
}

_NOT_A_FAILURE = (
    "not a failure: the server closed the connection, or the token send ended without a code; "
    "as last_error_code, the last connect succeeded"
)


def error_text(code: int) -> str:
    """A text for any code a host can see: result codes, socket and resolver codes, and 0."""
    if isinstance(code, bool) or not isinstance(code, int):
        raise InvalidArgumentType(f"invalid argument: code must be an int, not {type(code).__name__}")
    if code == 0:
        return f"0: {_NOT_A_FAILURE}"
    known = _SOCKET_CODES.get(code)
    if known is not None:
        name, meaning = known
        return f"{name} ({code}): {meaning}"
    if -8 <= code <= 3:
        return f"{result_string(code)} ({code})"
    return f"unknown code {code}"
