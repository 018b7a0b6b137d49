namespace Ovra.TcpClient;

/// <summary>The texts of <see cref="OvraException.Describe"/>.</summary>
/// <remarks>
/// The same texts as the Python package's <c>error_text</c>
/// (bindings/python/src/ovra_tcp_client/_errors.py); bindings/test_bindings.sh
/// compares the two for every code of the table and beyond.
/// </remarks>
internal static class Codes
{
    // The guide's table of connection failure codes: name and meaning.
    private static readonly Dictionary<int, string[]> SocketCodes = new Dictionary<int, string[]> {
        {8, new[] {"WSA_NOT_ENOUGH_MEMORY", "the resolver ran out of memory"}},
        {10004, new[] {"WSAEINTR", "a call was interrupted; retried inside, never reported as a failure"}},
        {10009, new[] {"WSAEBADF", "the socket became invalid during a wait"}},
        {10013, new[] {"WSAEACCES", "permission denied (a firewall rule, for example)"}},
        {10014, new[] {"WSAEFAULT", "the system saw a bad address in a call (a fault in the library; please report it)"}},
        {10022, new[] {"WSAEINVAL", "the system refused an argument of a socket or resolver call"}},
        {10024, new[] {"WSAEMFILE", "no socket could be made: the process or the system has too many open files"}},
        {10035, new[] {"WSAEWOULDBLOCK", "nothing to do yet; handled inside, never reported as a failure"}},
        {10036, new[] {"WSAEINPROGRESS", "a connect is under way; handled inside"}},
        {10037, new[] {"WSAEALREADY", "a connect is already under way; handled inside"}},
        {10038, new[] {"WSAENOTSOCK", "the handle is not a socket"}},
        {10039, new[] {"WSAEDESTADDRREQ", "no destination address"}},
        {10040, new[] {"WSAEMSGSIZE", "a message too long for the socket"}},
        {10041, new[] {"WSAEPROTOTYPE", "wrong protocol for the socket type"}},
        {10042, new[] {"WSAENOPROTOOPT", "a socket option the system does not know (in an option's warning log line)"}},
        {10043, new[] {"WSAEPROTONOSUPPORT", "TCP is not supported"}},
        {10044, new[] {"WSAESOCKTNOSUPPORT", "stream sockets are not supported"}},
        {10045, new[] {"WSAEOPNOTSUPP", "the operation is not supported on the socket"}},
        {10046, new[] {"WSAEPFNOSUPPORT", "the protocol family is not supported"}},
        {10047, new[] {"WSAEAFNOSUPPORT", "IPv4 is not supported"}},
        {10048, new[] {"WSAEADDRINUSE", "no local port free"}},
        {10049, new[] {"WSAEADDRNOTAVAIL", "the address is not valid for connecting"}},
        {10050, new[] {"WSAENETDOWN", "the network is down"}},
        {10051, new[] {"WSAENETUNREACH", "no route to the network"}},
        {10052, new[] {"WSAENETRESET", "the network dropped the connection"}},
        {10053, new[] {"WSAECONNABORTED", "the connection was aborted locally"}},
        {10054, new[] {"WSAECONNRESET", "the server reset the connection, or an error or hang-up was seen during a wait"}},
        {10055, new[] {"WSAENOBUFS", "the system is out of buffers or memory"}},
        {10056, new[] {"WSAEISCONN", "the socket is already connected"}},
        {10057, new[] {"WSAENOTCONN", "the socket is not connected"}},
        {10058, new[] {"WSAESHUTDOWN", "the socket was shut down"}},
        {10059, new[] {"WSAETOOMANYREFS", "too many references"}},
        {10060, new[] {"WSAETIMEDOUT", "connect_timeout_ms or token_send_timeout_ms ran out, or the system gave up on the connection (keep-alive, retransmissions)"}},
        {10061, new[] {"WSAECONNREFUSED", "the connection was refused: nothing listens on the port"}},
        {10062, new[] {"WSAELOOP", "too many symbolic links (a path-like argument)"}},
        {10063, new[] {"WSAENAMETOOLONG", "a name too long"}},
        {10064, new[] {"WSAEHOSTDOWN", "the host is down"}},
        {10065, new[] {"WSAEHOSTUNREACH", "no route to the host"}},
        {10107, new[] {"WSASYSCALLFAILURE", "Linux only: an error without a Windows Sockets counterpart"}},
        {10109, new[] {"WSATYPE_NOT_FOUND", "the resolver refused the service"}},
        {11001, new[] {"WSAHOST_NOT_FOUND", "the name does not exist, or has no IPv4 address"}},
        {11002, new[] {"WSATRY_AGAIN", "the resolver failed for now (the next cycle tries again)"}},
        {11003, new[] {"WSANO_RECOVERY", "the resolver failed for good"}},
    };

    internal const string NotAFailure =
        "not a failure: the server closed the connection, or the token send ended without a code; " +
        "as last_error_code, the last connect succeeded";

    /// <summary>The codes of the table, in ascending order (for the tests).</summary>
    internal static IEnumerable<int> TableCodes
    {
        get
        {
            var codes = new List<int>(SocketCodes.Keys);
            codes.Sort();
            return codes;
        }
    }

    internal static string Describe(int code)
    {
        string[]? known;
        if (code == 0) return "0: " + NotAFailure;
        if (SocketCodes.TryGetValue(code, out known)) return known[0] + " (" + code + "): " + known[1];
        if (code >= (int)Result.QueueFull && code <= (int)Result.Stopped)
            return Client.ResultString(code) + " (" + code + ")";
        return "unknown code " + code;
    }
}
