// Ovra.TcpClient: the .NET interface to the ovra_tcp_client library over
// P/Invoke. One source for .NET Standard 2.0 and later (and Mono); it needs
// Span<T> and Memory<T> (in the core library of .NET Core 2.1+, .NET 5+ and
// Mono; the System.Memory package elsewhere).
//
// Threads: OnMessage runs on one relay reader thread per endpoint (see
// Relay; without the helper, on the library's dispatcher thread of the
// endpoint), OnLog/OnState on the library's event thread. An exception must
// not leave a callback, so the readers and the trampolines catch everything
// and count it as the library counts a callback that throws: one more
// CallbackErrors on the endpoint, and for OnMessage the last error
// "message callback threw an exception". The client treats its relay
// readers as its own threads, as the library treats its dispatchers: Stop
// and Start are refused there, and Dispose hands the destroy off.
//
// Lifetime: the delegates are held by GC handles that the ClientHandle frees
// only after ovra_client_destroy has returned, so no callback can reach a
// collected delegate. Those handles also keep a client with callbacks alive
// until it is disposed. The destroy joins the library's threads, so it never
// runs where that cannot work or must not wait: Dispose on one of the
// library's threads, and the finaliser of a client dropped undisposed, hand
// it to a background thread of their own.
//
// Batches: a polling endpoint's reads take the messages out of a batch,
// which one call of the batch helper (ovra_batch_relay, beside the library)
// fills with every message already queued, so that most reads cost no
// crossing into native code (see Batch). A filler thread per endpoint read
// by polling fills the next batch while reads empty the current one (two
// batches at most). TryRead, Read and the ReadAsync reader all go through
// them, so they take the messages in order.
//
// ReadAsync: one reader thread per endpoint, started at the first ReadAsync,
// takes messages with short library waits while reads are pending and hands
// each to the oldest pending read. It waits outside the library when none is
// pending, so a cancelled read leaves no thread in the library once the
// current short wait is over; a message taken for a read that was cancelled
// meanwhile is kept and returned first by the next read of that endpoint.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

[assembly: InternalsVisibleTo("Ovra.TcpClient.Tests")]
[assembly: CLSCompliant(false)]

namespace Ovra.TcpClient
{
    /// <summary>The library's result codes (<c>ovra_result</c>).</summary>
    public enum Result
    {
        /// <summary>0: success.</summary>
        Ok = 0,
        /// <summary>1: no message came within the read's time limit.</summary>
        Timeout = 1,
        /// <summary>2: the buffer is smaller than the next message, which stays first.</summary>
        BufferTooSmall = 2,
        /// <summary>3: the endpoint is stopped and its queue is empty.</summary>
        Stopped = 3,
        /// <summary>-1: a bad argument or configuration.</summary>
        InvalidArgument = -1,
        /// <summary>-2: the call does not fit the client's state (Start while running, or from a callback).</summary>
        InvalidState = -2,
        /// <summary>-3: the library ran out of memory.</summary>
        OutOfMemory = -3,
        /// <summary>-4: an unexpected failure inside the library (see <see cref="Client.LastError"/>).</summary>
        SystemError = -4,
        /// <summary>-5: a polling read on a client with <see cref="ClientOptions.OnMessage"/>.</summary>
        WrongDeliveryMode = -5,
        /// <summary>-6: Stop or destroy called from one of the client's own callbacks.</summary>
        ReentrantCall = -6,
        /// <summary>-7: only as a Disconnected code: a frame announced more than 1000 bytes.</summary>
        ProtocolError = -7,
        /// <summary>-8: only as a Disconnected code: the queue was full under the disconnect policy.</summary>
        QueueFull = -8,
    }

    /// <summary>What the network worker does with a frame that finds the queue full.</summary>
    public enum QueueFullPolicy : uint
    {
        /// <summary>Stop reading the socket until the host makes room: nothing is lost.</summary>
        Block = 0,
        /// <summary>Read the frame and discard it (counted in MessagesDropped).</summary>
        Drop = 1,
        /// <summary>Close the connection and reconnect (the default).</summary>
        Disconnect = 2,
    }

    /// <summary>The level of a log line passed to <see cref="ClientOptions.OnLog"/>.</summary>
    public enum LogLevel
    {
        /// <summary>Connecting, connected, the server closed the connection.</summary>
        Info = 1,
        /// <summary>A failed lookup, connect, token send or receive, a socket option refused, a full queue.</summary>
        Warning = 2,
        /// <summary>A protocol error.</summary>
        Error = 3,
    }

    /// <summary>A connection state passed to <see cref="ClientOptions.OnState"/>.</summary>
    public enum State
    {
        /// <summary>A connection attempt begins (code 0).</summary>
        Connecting = 1,
        /// <summary>The TCP connection is established, before the token is sent (code 0).</summary>
        Connected = 2,
        /// <summary>A connection ended or failed; the code says why (<see cref="OvraException.Describe"/>).</summary>
        Disconnected = 3,
        /// <summary>The client was stopped: once per endpoint, the last state of a run (code 0).</summary>
        Stopped = 4,
    }

    /// <summary>A failure result of the library, with its code and the library's text.</summary>
    public class OvraException : Exception
    {
        /// <summary>The failure <paramref name="code"/> with the library's text as the message.</summary>
        public OvraException(Result code) : base(Client.ResultString((int)code) + " (" + (int)code + ")")
        {
            Code = code;
            Text = Client.ResultString((int)code);
        }

        /// <summary>The failure <paramref name="code"/> with a message that says what refused what.</summary>
        public OvraException(Result code, string message)
            : base(message + ": " + Client.ResultString((int)code) + " (" + (int)code + ")")
        {
            Code = code;
            Text = Client.ResultString((int)code);
        }

        /// <summary>The library's result code.</summary>
        public Result Code { get; }

        /// <summary>The library's text for <see cref="Code"/> (<c>ovra_client_result_string</c>).</summary>
        public string Text { get; }

        /// <summary>
        /// The text of any code a host can see, the same as the Python
        /// package's <c>error_text</c>: "NAME (code): meaning" for a Windows
        /// Sockets or resolver code of a Disconnected state or of
        /// <see cref="ClientStats.LastErrorCode"/> (as the guide's table of
        /// codes gives them, on Linux too), "0: not a failure: ..." for 0, the
        /// library's text and the code ("timeout (1)") for a result code -8 to
        /// 3. Never null; "unknown code N" for any other value.
        /// </summary>
        public static string Describe(int code)
        {
            return Codes.Describe(code);
        }
    }

    /// <summary>
    /// A read of an endpoint that is stopped and whose queue is empty: no
    /// message arrives until the next <see cref="Client.Start"/>.
    /// </summary>
    public sealed class OvraStoppedException : OvraException
    {
        /// <summary>The endpoint <paramref name="endpointId"/> is stopped and drained.</summary>
        public OvraStoppedException(uint endpointId)
            : base(Result.Stopped, "endpoint " + endpointId + " is stopped and its queue is empty")
        {
            EndpointId = endpointId;
        }

        /// <summary>The endpoint that was read.</summary>
        public uint EndpointId { get; }
    }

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
            string[] known;
            if (code == 0) return "0: " + NotAFailure;
            if (SocketCodes.TryGetValue(code, out known)) return known[0] + " (" + code + "): " + known[1];
            if (code >= (int)Result.QueueFull && code <= (int)Result.Stopped)
                return Client.ResultString(code) + " (" + code + ")";
            return "unknown code " + code;
        }
    }

    /// <summary>One server: the host's id for it, its address, port and token.</summary>
    public sealed class Endpoint
    {
        /// <summary>The most bytes of a token.</summary>
        public const int MaxTokenBytes = 1048576;

        /// <summary>
        /// An endpoint. <paramref name="host"/> is dotted IPv4 or a host name of
        /// 1 to 255 UTF-8 bytes without NUL; <paramref name="port"/> is 1 to
        /// 65535; <paramref name="token"/> (copied; null for none) is sent once
        /// after every connect, at most <see cref="MaxTokenBytes"/> bytes.
        /// </summary>
        /// <exception cref="ArgumentException">A wrong value; ParamName names the property.</exception>
        public Endpoint(uint clientId, string host, int port, byte[] token = null)
        {
            if (host == null) throw new ArgumentNullException(nameof(Host), "Host must not be null");
            if (host.Length == 0) throw new ArgumentException("Host must not be empty", nameof(Host));
            if (host.IndexOf('\0') >= 0) throw new ArgumentException("Host must not contain NUL", nameof(Host));
            if (Encoding.UTF8.GetByteCount(host) > 255)
                throw new ArgumentException("Host must be at most 255 bytes in UTF-8", nameof(Host));
            if (port < 1 || port > 65535)
                throw new ArgumentOutOfRangeException(nameof(Port), port, "Port must be 1 to 65535");
            if (token != null && token.Length > MaxTokenBytes)
                throw new ArgumentException("Token must be at most " + MaxTokenBytes + " bytes", nameof(Token));
            ClientId = clientId;
            Host = host;
            Port = port;
            token = token ?? new byte[0];
            this.token = (byte[])token.Clone();
        }

        private readonly byte[] token;

        /// <summary>The host's id for the endpoint (<c>client_id</c>), unique within a client.</summary>
        public uint ClientId { get; }

        /// <summary>Dotted IPv4 or a host name (looked up, IPv4 only).</summary>
        public string Host { get; }

        /// <summary>The server's TCP port.</summary>
        public int Port { get; }

        /// <summary>A copy of the token.</summary>
        public byte[] Token
        {
            get { return (byte[])token.Clone(); }
        }

        internal byte[] TokenBytes
        {
            get { return token; }
        }
    }

    /// <summary>
    /// Called once per message on the endpoint's OnMessage thread, in
    /// arrival order (endpoints' calls may run at once). <paramref name="payload"/>
    /// points into the binding's relay (or the library's queue) and is
    /// valid only during the call: copy what you keep (<c>payload.ToArray()</c>).
    /// </summary>
    public delegate void MessageHandler(uint endpointId, ReadOnlySpan<byte> payload);

    /// <summary>Called with each log line, on the client's event thread.</summary>
    public delegate void LogHandler(uint endpointId, LogLevel level, string text);

    /// <summary>Called with each state change, on the client's event thread.</summary>
    public delegate void StateHandler(uint endpointId, State state, int code);

    /// <summary>
    /// The client's settings and callbacks. Every setting starts at the
    /// library's default (the value that <c>ovra_client_config_init</c> writes);
    /// the ranges are those that the library accepts, and a value outside
    /// them makes <see cref="Client"/>'s constructor throw
    /// <see cref="OvraException"/> with <see cref="Result.InvalidArgument"/>.
    /// </summary>
    public sealed class ClientOptions
    {
        /// <summary>Messages each endpoint's queue holds: 1 to 1048576; default 16384.</summary>
        public uint QueueCapacityMessages { get; set; } = 16384;

        /// <summary>What a frame that finds the queue full does; default <see cref="QueueFullPolicy.Disconnect"/>.</summary>
        public QueueFullPolicy QueueFullPolicy { get; set; } = QueueFullPolicy.Disconnect;

        /// <summary>Each endpoint's receive buffer and receive call size: 4096 to 4194304; default 262144.</summary>
        public uint ReceiveChunkBytes { get; set; } = 262144;

        /// <summary>SO_RCVBUF asked of the system: 1 to 2147483647; default 16777216.</summary>
        public uint SocketReceiveBufferBytes { get; set; } = 16777216;

        /// <summary>Time limit of one connect to one address: 1 to 2147483647 ms; default 3000.</summary>
        public uint ConnectTimeoutMs { get; set; } = 3000;

        /// <summary>Time limit for sending the whole token: 1 to 2147483647 ms; default 1000.</summary>
        public uint TokenSendTimeoutMs { get; set; } = 1000;

        /// <summary>Readiness wait slice while receiving: 1 to 2147483647 ms; default 50.</summary>
        public uint PollIntervalMs { get; set; } = 50;

        /// <summary>First backoff delay: 1 to 2147483647 ms; default 100.</summary>
        public uint ReconnectInitialDelayMs { get; set; } = 100;

        /// <summary>Largest backoff delay: ReconnectInitialDelayMs to 2147483647 ms; default 3000.</summary>
        public uint ReconnectMaxDelayMs { get; set; } = 3000;

        /// <summary>A connection this long with a frame resets the backoff: 0 to 2147483647 ms; default 5000.</summary>
        public uint StableConnectionMs { get; set; } = 5000;

        /// <summary>TCP keep-alive idle time: 1 to 86400000 ms; default 30000.</summary>
        public uint KeepaliveTimeMs { get; set; } = 30000;

        /// <summary>TCP keep-alive probe interval: 1 to 86400000 ms; default 10000.</summary>
        public uint KeepaliveIntervalMs { get; set; } = 10000;

        /// <summary>Keep-alive probes: 1 to 255, validated and kept (no socket call applies it); default 3.</summary>
        public uint KeepaliveProbeCount { get; set; } = 3;

        /// <summary>Set: callback delivery (no polling reads); null (default): polling.</summary>
        public MessageHandler OnMessage { get; set; }

        /// <summary>Log lines; null (default): none.</summary>
        public LogHandler OnLog { get; set; }

        /// <summary>State changes; null (default): none.</summary>
        public StateHandler OnState { get; set; }
    }

    /// <summary>One endpoint's statistics, copied at one moment (<c>ovra_client_stats</c>).</summary>
    public sealed class ClientStats
    {
        internal ClientStats(ref StatsRecord record, ulong extraCallbackErrors)
        {
            ClientId = record.ClientId;
            Connected = record.Connected != 0;
            ActualSocketReceiveBufferBytes = record.ActualSocketReceiveBufferBytes;
            BytesReceived = record.BytesReceived;
            FramesReceived = record.FramesReceived;
            MessagesQueued = record.MessagesQueued;
            MessagesDelivered = record.MessagesDelivered;
            MessagesDropped = record.MessagesDropped;
            QueueFullEvents = record.QueueFullEvents;
            QueueFullWaitNs = record.QueueFullWaitNs;
            ConnectAttempts = record.ConnectAttempts;
            Reconnects = record.Reconnects;
            ReceiveErrors = record.ReceiveErrors;
            ProtocolErrors = record.ProtocolErrors;
            CallbackErrors = record.CallbackErrors + extraCallbackErrors;
            QueueDepthMessages = record.QueueDepthMessages;
            QueueCapacityMessages = record.QueueCapacityMessages;
            LastReceiveUnixNs = record.LastReceiveUnixNs;
            LastErrorCode = record.LastErrorCode;
        }

        /// <summary>The endpoint's id.</summary>
        public uint ClientId { get; }
        /// <summary>True from the connect until that connection ends.</summary>
        public bool Connected { get; }
        /// <summary>The receive buffer the system granted the newest socket; 0 before the first.</summary>
        public uint ActualSocketReceiveBufferBytes { get; }
        /// <summary>All bytes received, frame headers included.</summary>
        public ulong BytesReceived { get; }
        /// <summary>Frames completely received, stored or dropped.</summary>
        public ulong FramesReceived { get; }
        /// <summary>Frames put into the queue.</summary>
        public ulong MessagesQueued { get; }
        /// <summary>Messages handed to the host (a read that copied it, or OnMessage returned or threw).</summary>
        public ulong MessagesDelivered { get; }
        /// <summary>Frames lost to a full queue (drop or disconnect policy) and messages discarded by a start.</summary>
        public ulong MessagesDropped { get; }
        /// <summary>Reservations that found the queue full.</summary>
        public ulong QueueFullEvents { get; }
        /// <summary>Nanoseconds the worker waited for room (block policy).</summary>
        public ulong QueueFullWaitNs { get; }
        /// <summary>Connection cycles begun.</summary>
        public ulong ConnectAttempts { get; }
        /// <summary>Cycles after the endpoint's very first one (also the first after a restart).</summary>
        public ulong Reconnects { get; }
        /// <summary>Connections ended by a failed receive or readiness wait.</summary>
        public ulong ReceiveErrors { get; }
        /// <summary>Frame headers announcing more than 1000 bytes.</summary>
        public ulong ProtocolErrors { get; }
        /// <summary>Callbacks that threw (the library's count and the binding's).</summary>
        public ulong CallbackErrors { get; }
        /// <summary>Messages waiting in the queue.</summary>
        public ulong QueueDepthMessages { get; }
        /// <summary>The queue's capacity.</summary>
        public ulong QueueCapacityMessages { get; }
        /// <summary>Wall-clock time (UTC, ns since 1970) of the latest receive that returned data.</summary>
        public ulong LastReceiveUnixNs { get; }
        /// <summary>The latest connection failure code (<see cref="OvraException.Describe"/>); 0 after a connect.</summary>
        public int LastErrorCode { get; }
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct StatsRecord
    {
        public uint StructSize;
        public uint ClientId;
        public uint Connected;
        public uint ActualSocketReceiveBufferBytes;
        public ulong BytesReceived;
        public ulong FramesReceived;
        public ulong MessagesQueued;
        public ulong MessagesDelivered;
        public ulong MessagesDropped;
        public ulong QueueFullEvents;
        public ulong QueueFullWaitNs;
        public ulong ConnectAttempts;
        public ulong Reconnects;
        public ulong ReceiveErrors;
        public ulong ProtocolErrors;
        public ulong CallbackErrors;
        public ulong QueueDepthMessages;
        public ulong QueueCapacityMessages;
        public ulong LastReceiveUnixNs;
        public int LastErrorCode;
        public uint Reserved;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct EndpointRecord
    {
        public uint StructSize;
        public uint ClientId;
        public IntPtr Host;
        public ushort Port;
        public IntPtr Token;
        public uint TokenLength;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct ConfigRecord
    {
        public uint StructSize;
        public uint AbiVersion;
        public IntPtr Endpoints;
        public uint EndpointCount;
        public uint QueueCapacityMessages;
        public uint QueueFullPolicy;
        public uint ReceiveChunkBytes;
        public uint SocketReceiveBufferBytes;
        public uint ConnectTimeoutMs;
        public uint TokenSendTimeoutMs;
        public uint PollIntervalMs;
        public uint ReconnectInitialDelayMs;
        public uint ReconnectMaxDelayMs;
        public uint StableConnectionMs;
        public uint KeepaliveTimeMs;
        public uint KeepaliveIntervalMs;
        public uint KeepaliveProbeCount;
        public IntPtr OnMessage;
        public IntPtr OnLog;
        public IntPtr OnState;
        public IntPtr UserData;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void NativeMessageCallback(IntPtr userData, uint clientId, IntPtr data, uint length);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void NativeLogCallback(IntPtr userData, uint clientId, int level, IntPtr text);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void NativeStateCallback(IntPtr userData, uint clientId, int state, int code);

    internal static class NativeMethods
    {
        // ovra_tcp_client.dll on Windows, libovra_tcp_client.so on Linux.
        private const string Library = "ovra_tcp_client";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern uint ovra_client_get_abi_version();

        // A static text of the library: marshalled as a pointer so that
        // nothing tries to free it.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr ovra_client_result_string(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void ovra_client_config_init(IntPtr config);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void ovra_client_endpoint_config_init(IntPtr endpoint);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void ovra_client_stats_init(IntPtr stats);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_create(ref ConfigRecord config, out IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_start(ClientHandle client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_stop(ClientHandle client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_destroy(IntPtr client);

        // buffer: the first byte of the caller's span, pinned for the call
        // (a null reference for an empty span).
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_read(ClientHandle client, uint clientId, ref byte buffer,
                                                    uint bufferSize, out uint length, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_get_stats(ClientHandle client, uint clientId, ref StatsRecord stats);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern uint ovra_client_copy_last_error(ClientHandle client, byte[] buffer, uint bufferSize);

        // The batched read (bindings/native/ovra_batch_read.c):
        // libovra_batch_relay.so or ovra_batch_relay.dll beside the library. read is
        // the library's ovra_client_read (see Batching); buffer and ends are
        // pinned for the call.
        private const string BatchLibrary = "ovra_batch_relay";

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_read_batch(IntPtr read, ClientHandle client, uint clientId, byte[] buffer,
                                                      uint bufferSize, uint[] ends, uint maxMessages,
                                                      out uint count, uint timeoutMs);

        // The message relay (bindings/native/ovra_relay.c), in the same helper.
        [StructLayout(LayoutKind.Sequential)]
        internal struct RelayView
        {
            public IntPtr Records;
            public IntPtr WritePosition;
            public IntPtr ReadPosition;
            public IntPtr Handled;
            public IntPtr Relayed;
            public IntPtr ProducerWaiting;
            public uint CapacityBytes;
            public uint CapacityMessages;
        }

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr ovra_relay_create(uint endpointCount, uint[] clientIds, uint capacityBytes,
                                                        uint capacityMessages);

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void ovra_relay_destroy(IntPtr relay);

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr ovra_relay_message_callback();

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_relay_get_view(IntPtr relay, uint index, out RelayView view);

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_relay_wait(IntPtr relay, uint index, ulong seen, uint timeoutMs);

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void ovra_relay_wake_producer(IntPtr relay, uint index);

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void ovra_relay_set_closed(IntPtr relay, int closed);

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_relay_counts(IntPtr relay, uint index, out ulong held, out ulong dropped);

        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
        internal static extern ulong ovra_relay_discard(IntPtr relay, uint index);

        // The same, without a client, to see that the helper loads.
        [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl, EntryPoint = "ovra_read_batch")]
        internal static extern int ovra_read_batch_probe(IntPtr read, IntPtr client, uint clientId, IntPtr buffer,
                                                            uint bufferSize, IntPtr ends, uint maxMessages,
                                                            out uint count, uint timeoutMs);
    }

    /// <summary>
    /// The address of the loaded library's ovra_client_read, which the batch
    /// helper calls, found through the module that holds the library's
    /// static text for result 0: so it is the very library that P/Invoke
    /// loaded. Zero when the helper or the address cannot be had (the client
    /// then reads one message per call).
    /// </summary>
    internal static class Batching
    {
        private const string ReadName = "ovra_client_read";

        // Resolved once, at the first polling client; zero: no batches.
        internal static readonly IntPtr ReadFunction = Resolve();

        // Set only by the tests, before they make a client: no batches.
        internal static bool Disabled { get; set; }

        private static IntPtr Resolve()
        {
            try
            {
                uint count;
                if (NativeMethods.ovra_read_batch_probe(IntPtr.Zero, IntPtr.Zero, 0, IntPtr.Zero, 0, IntPtr.Zero, 0,
                                                           out count, 0) != (int)Result.InvalidArgument)
                    return IntPtr.Zero;
                IntPtr anchor = NativeMethods.ovra_client_result_string(0);
                if (anchor == IntPtr.Zero) return IntPtr.Zero;
                return Environment.OSVersion.Platform == PlatformID.Win32NT ? OnWindows(anchor) : OnUnix(anchor);
            }
            catch (Exception)
            {
                // DllNotFoundException, EntryPointNotFoundException: no helper, or no libdl.
                return IntPtr.Zero;
            }
        }

        private static IntPtr OnUnix(IntPtr anchor)
        {
            DlInfo library;
            if (Unix.dladdr(anchor, out library) == 0 || library.FileName == IntPtr.Zero) return IntPtr.Zero;
            // A reference to the loaded library, which stays loaded: never closed.
            IntPtr module = Unix.dlopen(library.FileName, Unix.RtldLazy | Unix.RtldNoLoad);
            if (module == IntPtr.Zero) return IntPtr.Zero;
            IntPtr read = Unix.dlsym(module, ReadName);
            DlInfo found;
            if (read == IntPtr.Zero || Unix.dladdr(read, out found) == 0 || found.FileBase != library.FileBase ||
                Marshal.PtrToStringAnsi(found.SymbolName) != ReadName)
                return IntPtr.Zero;
            return read;
        }

        private static IntPtr OnWindows(IntPtr anchor)
        {
            IntPtr module, owner;
            if (!Windows.GetModuleHandleExW(Windows.FromAddress | Windows.UnchangedRefcount, anchor, out module))
                return IntPtr.Zero;
            IntPtr read = Windows.GetProcAddress(module, ReadName);
            if (read == IntPtr.Zero ||
                !Windows.GetModuleHandleExW(Windows.FromAddress | Windows.UnchangedRefcount, read, out owner) ||
                owner != module)
                return IntPtr.Zero;
            return read;
        }

        [StructLayout(LayoutKind.Sequential)]
        private struct DlInfo
        {
            public IntPtr FileName;
            public IntPtr FileBase;
            public IntPtr SymbolName;
            public IntPtr SymbolAddress;
        }

        private static class Unix
        {
            internal const int RtldLazy = 1;
            internal const int RtldNoLoad = 4;

            [DllImport("libdl.so.2")]
            internal static extern int dladdr(IntPtr address, out DlInfo info);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlopen(IntPtr file, int flags);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlsym(IntPtr module, [MarshalAs(UnmanagedType.LPStr)] string name);
        }

        private static class Windows
        {
            internal const uint UnchangedRefcount = 2;
            internal const uint FromAddress = 4;

            [DllImport("kernel32.dll")]
            [return: MarshalAs(UnmanagedType.Bool)]
            internal static extern bool GetModuleHandleExW(uint flags, IntPtr address, out IntPtr module);

            [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true)]
            internal static extern IntPtr GetProcAddress(IntPtr module, [MarshalAs(UnmanagedType.LPStr)] string name);
        }
    }

    /// <summary>
    /// One endpoint's batches: messages taken from the library with one call
    /// of the batch helper and handed out one per read, in order. Two batches
    /// at most per endpoint: the current one, which reads hand out, and the
    /// spare, which the endpoint's filler thread fills from the library
    /// meanwhile; a read that finds the current one empty swaps in a full
    /// spare. So up to 2 x <see cref="MaxMessages"/> messages (2 x
    /// <see cref="Bytes"/>) sit outside the library's queue; its full policy
    /// still decides what is dropped. The filler is the only thread that
    /// reads this endpoint from the library: it is started by the first read
    /// that finds nothing, waits in the library for at most
    /// <see cref="SliceMs"/> at a time and only while the spare is empty and
    /// a read wants data (a read waiting, or a swap just emptied the spare),
    /// parks outside the library otherwise, and ends when the endpoint
    /// reports stopped, when the client is closed, or after
    /// <see cref="IdleMs"/> without demand (the next read starts another).
    /// The current batch's lock (<see cref="Enter"/>, <see cref="Exit"/>) is a
    /// flag taken with one compare-and-swap (a Monitor costs several times
    /// more under Mono, per message); contenders sleep on a Monitor and are
    /// woken by the holder's Exit.
    /// </summary>
    internal sealed class Batch
    {
        internal const int MaxMessages = 1024;
        internal const int Bytes = 128 * 1024;
        // The longest library wait of the filler.
        internal const uint SliceMs = 50;
        // A parked filler ends after this long without demand.
        private const int IdleMs = 1000;

        private readonly Client client;
        private readonly uint endpointId;
        private readonly IntPtr read;
        // The lock: 1 while a thread holds it, 0 when it is free; set by
        // Enter's compare-and-swap, cleared by Exit.
        private int busy;
        // Threads waiting in EnterSlowly for the lock: changed under sleep,
        // read by Exit to decide whether to pulse sleep. Exit's release is a
        // plain store, which the processor may order after that read, so a
        // pulse can be missed: a sleeper therefore wakes by itself every
        // WakeMs and tries again.
        private int sleepers;
        private const int WakeMs = 1;
        private readonly object sleep = new object();
        // Guarded by the lock (busy).
        private byte[] buffer;  // the current batch, made at the first swap
        private uint[] ends;
        private int next;       // the next message to hand out
        private int count;      // messages in buffer
        // The spare batch: owned by the filler while spareFull is 0 (it fills
        // spareBuffer, spareEnds and spareCount, then sets spareFull to 1
        // with a full fence), by the holder of the lock while it is 1 (a swap
        // exchanges the arrays with the current ones and sets it back to 0).
        // Start, holding the lock and fillLock, empties it.
        private byte[] spareBuffer;
        private uint[] spareEnds;
        private int spareCount;
        private int spareFull;
        // count - next and the spare's count (written by whoever changes
        // them), and the messages a start threw away (written under the lock
        // and fillLock): read without a lock by GetStats (Held, Discarded).
        private int held;
        private int spareHeld;
        private long discarded;
        // fillLock: held by the filler around each library call and the
        // publication of its result, and by Start, so that no batch holds
        // messages of two runs.
        private readonly object fillLock = new object();
        // gate: the Monitor on which the filler parks and readers wait for it.
        // demand: set to 1 (with a full fence) by a read that wants data or a
        // swap, cleared by the filler before each library call. waiters:
        // readers waiting on gate (Interlocked). parked: 1 while the filler
        // waits on gate (Interlocked, by the filler).
        private readonly object gate = new object();
        private int demand;
        private int waiters;
        private int parked;
        // Guarded by gate: whether a filler runs, and its thread (joined by
        // Close). Want also reads running without gate, as a hint: when it
        // sees false it takes gate and looks again.
        private volatile bool running;
        private Thread filler;
        // The filler's last result other than Ok and Timeout (Stopped or a
        // failure), 0 when none: set by the filler under fillLock with the
        // spare empty, cleared by Start. closed: set once by Close.
        private volatile int endCode;
        private volatile bool closed;
        // 1 while the filler is inside the library (for the tests).
        private int inLibrary;

        internal Batch(Client client, uint endpointId, IntPtr read)
        {
            this.client = client;
            this.endpointId = endpointId;
            this.read = read;
        }

        internal int Held
        {
            // held first: a swap clears spareHeld before it sets held, so
            // the sum never counts a batch twice.
            get { return Volatile.Read(ref held) + Volatile.Read(ref spareHeld); }
        }

        internal int SpareHeld
        {
            get { return Volatile.Read(ref spareHeld); }
        }

        internal long Discarded
        {
            get { return Interlocked.Read(ref discarded); }
        }

        internal int InLibrary
        {
            get { return Volatile.Read(ref inLibrary); }
        }

        /// <summary>Takes the lock, waiting up to timeoutMs (WaitForever: without a limit); false when it ran out.</summary>
        internal bool Enter(uint timeoutMs)
        {
            return Interlocked.CompareExchange(ref busy, 1, 0) == 0 || EnterSlowly(timeoutMs);
        }

        private bool EnterSlowly(uint timeoutMs)
        {
            if (timeoutMs == 0) return false;
            bool forever = timeoutMs == Client.WaitForever;
            long deadline = forever ? 0 : Stopwatch.GetTimestamp() + (long)timeoutMs * Stopwatch.Frequency / 1000;
            lock (sleep)
            {
                // Counted before the swap: an Exit after a failed swap sees the sleeper and pulses.
                Interlocked.Increment(ref sleepers);
                try
                {
                    while (Interlocked.CompareExchange(ref busy, 1, 0) != 0)
                    {
                        uint left = forever ? Client.WaitForever : Left(deadline);
                        if (left == 0) return false;
                        Monitor.Wait(sleep, (int)Math.Min(left, WakeMs));
                    }
                    return true;
                }
                finally
                {
                    Interlocked.Decrement(ref sleepers);
                }
            }
        }

        /// <summary>Releases the lock and wakes the threads waiting for it.</summary>
        internal void Exit()
        {
            Volatile.Write(ref busy, 0);
            if (Volatile.Read(ref sleepers) != 0) Wake();
        }

        private void Wake()
        {
            lock (sleep) Monitor.PulseAll(sleep);
        }

        /// <summary>
        /// Start's part, before the library starts: takes fillLock (the
        /// caller holds the lock), so that no filler is in the library.
        /// </summary>
        internal void PauseFiller()
        {
            Monitor.Enter(fillLock);
        }

        /// <summary>
        /// Start's part, after the library started or failed to: throws away
        /// what both batches hold, counted as dropped, when it started, and
        /// releases fillLock (the caller holds the lock).
        /// </summary>
        internal void ResumeFiller(bool started)
        {
            if (started)
            {
                long thrown = count - next + (Volatile.Read(ref spareFull) != 0 ? spareCount : 0);
                Interlocked.Add(ref discarded, thrown);
                next = count = 0;
                spareCount = 0;
                Volatile.Write(ref spareHeld, 0);
                Volatile.Write(ref held, 0);
                Interlocked.Exchange(ref spareFull, 0);
                endCode = 0;
            }
            Monitor.Exit(fillLock);
        }

        /// <summary>Ends the filler and waits for it (after the client stopped; before it is destroyed).</summary>
        internal void Close()
        {
            Thread thread;
            lock (gate)
            {
                closed = true;
                Monitor.PulseAll(gate);
                thread = filler;
            }
            if (thread != null && thread != Thread.CurrentThread) thread.Join();
        }

        // Under the lock, with the current batch empty and the spare full.
        private void Swap()
        {
            byte[] b = buffer;
            uint[] e = ends;
            buffer = spareBuffer;
            ends = spareEnds;
            if (b == null)
            {
                // The first swap: the other batch's arrays are made now.
                b = new byte[Bytes];
                e = new uint[MaxMessages];
            }
            spareBuffer = b;
            spareEnds = e;
            count = spareCount;
            next = 0;
            Volatile.Write(ref spareHeld, 0);
            Volatile.Write(ref held, count);
            // Last: the filler may fill the spare from here on.
            Interlocked.Exchange(ref spareFull, 0);
        }

        // After a swap, outside the lock: the spare is empty again, so the
        // filler takes what is queued meanwhile.
        private void Refill()
        {
            Interlocked.Exchange(ref demand, 1);
            if (Volatile.Read(ref parked) != 0)
                lock (gate) Monitor.PulseAll(gate);
        }

        /// <summary>
        /// The next message into target when a batch holds one that fits and
        /// the lock is free at once: the path of most reads, without a clock
        /// or a wait. False otherwise (nothing taken).
        /// </summary>
        internal unsafe bool TryTake(Span<byte> target, out int length)
        {
            length = 0;
            if (Interlocked.CompareExchange(ref busy, 1, 0) != 0) return false;
            // All in one method, without try/finally (nothing here throws):
            // each call and Span copy costs under Mono.
            bool taken = false;
            bool swapped = false;
            int n = next;
            if (n >= count && Volatile.Read(ref spareFull) != 0)
            {
                Swap();
                swapped = true;
                n = 0;
            }
            if (n < count)
            {
                uint[] bounds = ends;
                int begin = n == 0 ? 0 : (int)bounds[n - 1];
                int size = (int)bounds[n] - begin;
                if (size <= target.Length)
                {
                    fixed (byte* to = &MemoryMarshal.GetReference(target))
                    fixed (byte* start = buffer)
                    {
                        byte* from = start + begin;
                        if (size > 128)
                        {
                            Buffer.MemoryCopy(from, to, size, size);
                        }
                        else
                        {
                            int i = 0;
                            for (; i + 8 <= size; i += 8) *(long*)(to + i) = *(long*)(from + i);
                            for (; i < size; ++i) to[i] = from[i];
                        }
                    }
                    length = size;
                    next = n + 1;
                    Volatile.Write(ref held, count - n - 1);
                    taken = true;
                }
            }
            Volatile.Write(ref busy, 0);
            if (Volatile.Read(ref sleepers) != 0) Wake();
            if (swapped) Refill();
            return taken;
        }

        /// <summary>
        /// The next message into target: Ok with length set, Timeout when none
        /// came within timeoutMs (the wait for the lock included), or the
        /// library's result (BufferTooSmall with needed set: the message stays
        /// first; Stopped once both batches and the queue are empty).
        /// </summary>
        internal int Read(Span<byte> target, out int length, out uint needed, uint timeoutMs)
        {
            length = 0;
            needed = 0;
            bool forever = timeoutMs == Client.WaitForever;
            long deadline = forever ? 0 : Stopwatch.GetTimestamp() + (long)timeoutMs * Stopwatch.Frequency / 1000;
            while (true)
            {
                uint left = forever ? Client.WaitForever : Left(deadline);
                if (!Enter(left)) return (int)Result.Timeout;
                bool swapped = false;
                int code = 0;
                try
                {
                    if (next >= count && Volatile.Read(ref spareFull) != 0)
                    {
                        Swap();
                        swapped = true;
                    }
                    if (next < count) return Take(target, out length, out needed);
                    code = endCode;
                    if (code != 0) return code;
                }
                finally
                {
                    Exit();
                    if (swapped) Refill();
                }
                if (closed) return (int)Result.Stopped;
                if (!forever) left = Left(deadline);
                Want();
                if (left == 0) return (int)Result.Timeout;
                Interlocked.Increment(ref waiters);
                for (int i = 0; i < SpinRounds && !SpareReady(); ++i) Thread.SpinWait(20);
                Interlocked.Decrement(ref waiters);
                if (SpareReady()) continue;
                lock (gate)
                {
                    Interlocked.Increment(ref waiters);
                    try
                    {
                        if (Volatile.Read(ref spareFull) == 0 && endCode == 0 && !closed)
                            Monitor.Wait(gate, (int)Math.Min(left, SliceMs));
                    }
                    finally
                    {
                        Interlocked.Decrement(ref waiters);
                    }
                }
            }
        }

        // A read wants data: the filler runs (started if need be) and is woken.
        private void Want()
        {
            Interlocked.Exchange(ref demand, 1);
            if (Volatile.Read(ref parked) == 0 && running) return;
            lock (gate)
            {
                if (!running && !closed)
                {
                    running = true;
                    if (spareBuffer == null)
                    {
                        spareBuffer = new byte[Bytes];
                        spareEnds = new uint[MaxMessages];
                    }
                    filler = new Thread(Fill);
                    filler.IsBackground = true;
                    filler.Name = "Ovra.TcpClient filler " + endpointId;
                    filler.Start();
                }
                Monitor.PulseAll(gate);
            }
        }

        // The filler, and a read that waits for it, spin up to SpinRounds
        // rounds of Thread.SpinWait(20) (about 65 us under Mono 6.8 here) before they
        // sleep on gate: a batch goes from one thread to the other in far
        // less time than a Monitor wake-up takes under Mono, and waking the
        // other side for every batch halved the rates.
        private const int SpinRounds = 100;

        private bool FillerWanted()
        {
            return closed || (Volatile.Read(ref spareFull) == 0 &&
                              (Volatile.Read(ref demand) != 0 || Volatile.Read(ref waiters) != 0));
        }

        private bool SpareReady()
        {
            return Volatile.Read(ref spareFull) != 0 || endCode != 0 || closed;
        }

        // The filler thread.
        private void Fill()
        {
            while (true)
            {
                for (int i = 0; i < SpinRounds && !FillerWanted(); ++i) Thread.SpinWait(20);
                lock (gate)
                {
                    Interlocked.Exchange(ref parked, 1);
                    long idleSince = Stopwatch.GetTimestamp();
                    while (!closed && (Volatile.Read(ref spareFull) != 0 ||
                                       (Volatile.Read(ref demand) == 0 && Volatile.Read(ref waiters) == 0)))
                    {
                        if (Volatile.Read(ref spareFull) == 0 &&
                            Stopwatch.GetTimestamp() - idleSince > (long)IdleMs * Stopwatch.Frequency / 1000)
                        {
                            Interlocked.Exchange(ref parked, 0);
                            running = false;
                            filler = null;
                            return;
                        }
                        Monitor.Wait(gate, (int)SliceMs);
                    }
                    Interlocked.Exchange(ref parked, 0);
                    if (closed)
                    {
                        running = false;
                        return;
                    }
                }
                int code;
                lock (fillLock)
                {
                    if (closed || Volatile.Read(ref spareFull) != 0) continue;
                    Interlocked.Exchange(ref demand, 0);
                    uint taken;
                    Interlocked.Exchange(ref inLibrary, 1);
                    try
                    {
                        code = NativeMethods.ovra_read_batch(read, client.Handle, endpointId, spareBuffer,
                                                                (uint)Bytes, spareEnds, MaxMessages, out taken,
                                                                SliceMs);
                    }
                    catch (Exception)
                    {
                        // The handle is gone (the client was destroyed): nothing more to read.
                        code = (int)Result.Stopped;
                        taken = 0;
                    }
                    finally
                    {
                        Interlocked.Exchange(ref inLibrary, 0);
                    }
                    if (code == (int)Result.Ok)
                    {
                        spareCount = (int)taken;
                        Volatile.Write(ref spareHeld, (int)taken);
                        Interlocked.Exchange(ref spareFull, 1);
                    }
                    else if (code != (int)Result.Timeout)
                    {
                        endCode = code;
                    }
                }
                lock (gate)
                {
                    Monitor.PulseAll(gate);
                    // Start clears endCode under fillLock: a filler that saw it
                    // cleared meanwhile goes on for the new run.
                    if (code != (int)Result.Ok && code != (int)Result.Timeout && endCode != 0)
                    {
                        running = false;
                        filler = null;
                        return;
                    }
                }
            }
        }

        private static uint Left(long deadline)
        {
            long ticks = deadline - Stopwatch.GetTimestamp();
            if (ticks <= 0) return 0;
            return (uint)Math.Min((ticks * 1000 + Stopwatch.Frequency - 1) / Stopwatch.Frequency, int.MaxValue);
        }

        // Mono's Span.CopyTo costs more than the rest of a read: small
        // messages go by words, the rest by Buffer.MemoryCopy.
        private static unsafe void Copy(byte[] source, int begin, Span<byte> target, int size)
        {
            if (size == 0) return;
            fixed (byte* to = &MemoryMarshal.GetReference(target))
            fixed (byte* from = &source[begin])
            {
                if (size > 128)
                {
                    Buffer.MemoryCopy(from, to, target.Length, size);
                    return;
                }
                int i = 0;
                for (; i + 8 <= size; i += 8) *(long*)(to + i) = *(long*)(from + i);
                for (; i < size; ++i) to[i] = from[i];
            }
        }

        // Under the lock, next < count.
        private int Take(Span<byte> target, out int length, out uint needed)
        {
            int begin = next == 0 ? 0 : (int)ends[next - 1];
            int size = (int)ends[next] - begin;
            if (size > target.Length)
            {
                length = 0;
                needed = (uint)size;
                return (int)Result.BufferTooSmall;
            }
            Copy(buffer, begin, target, size);
            length = size;
            needed = 0;
            ++next;
            Volatile.Write(ref held, count - next);
            return (int)Result.Ok;
        }
    }

    /// <summary>
    /// The message relay of a client with OnMessage (ovra_relay.c in the
    /// batch helper): the library calls the relay's native on_message, which
    /// copies each message into a per-endpoint ring of records, and one
    /// reader thread per endpoint calls OnMessage on the records in place,
    /// so that no message costs a call from native into managed code. The
    /// readers run from Start until the Stop that ends the run (Stop joins
    /// them once the library has stopped); up to <see cref="CapacityMessages"/>
    /// messages (<see cref="CapacityBytes"/>) per endpoint wait in the relay,
    /// beyond the library's queue, and a full relay holds the library's
    /// dispatcher back, so its full policy still decides what is dropped.
    /// </summary>
    internal sealed class Relay
    {
        internal const uint CapacityBytes = 128 * 1024;
        internal const uint CapacityMessages = 1024;
        // The longest wait of an idle reader in native code.
        private const uint SliceMs = 50;
        private const uint Wrap = 0xFFFFFFFF;
        // An idle reader spins this many rounds of Thread.SpinWait(20) (about
        // 32 us under Mono 6.8 here) before it sleeps: at high rates the next
        // record comes far sooner than a wake-up would, and a sleeping reader
        // costs the producer a wake-up per record. Short, so that a
        // trickle of messages does not keep a core spinning.
        private const int SpinRounds = 50;
        // A reader that finds fewer than LagBytes ready waits up to LagRounds
        // rounds of Thread.SpinWait(LagSpin) (about 1.3 us each, 10 us in
        // all) for more while the producer is writing, and one round once it
        // pauses (see Read). Fewer, longer rounds look at the producer's
        // position less often: 32 rounds of 0.3 us gave 0.5 to 0.8 of the C
        // callback rate at 16 bytes where these give 0.9.
        private const int LagBytes = 4096;
        private const int LagRounds = 8;
        private const int LagSpin = 40;

        private readonly Client client;
        private readonly MessageHandler onMessage;
        private readonly uint[] endpointIds;
        private readonly NativeMethods.RelayView[] views;
        // The native relay: made by Make, freed by the ClientHandle after the
        // client is destroyed and the readers are joined.
        internal readonly IntPtr Native;
        // The reader threads of the current run, null between runs: written
        // by Open and Close, which the client calls under its run lock (or,
        // for the last Close, after the destroy); read by OnReader anywhere.
        private volatile Thread[] threads;
        // Set by Close to end the run's readers; cleared by Open before they start.
        private volatile bool stopping;
        // The messages that starts threw away, per endpoint index (Interlocked).
        private readonly long[] discarded;

        private Relay(Client client, MessageHandler onMessage, uint[] endpointIds, IntPtr native,
                      NativeMethods.RelayView[] views)
        {
            this.client = client;
            this.onMessage = onMessage;
            this.endpointIds = endpointIds;
            Native = native;
            this.views = views;
            discarded = new long[endpointIds.Length];
        }

        /// <summary>A relay for these endpoints, or null without the helper (the library then calls OnMessage itself).</summary>
        internal static Relay Make(Client client, MessageHandler onMessage, uint[] endpointIds)
        {
            if (Batching.Disabled || Batching.ReadFunction == IntPtr.Zero) return null;
            IntPtr native;
            try
            {
                native = NativeMethods.ovra_relay_create((uint)endpointIds.Length, endpointIds, CapacityBytes,
                                                         CapacityMessages);
            }
            catch (Exception error) when (error is EntryPointNotFoundException || error is DllNotFoundException)
            {
                return null;  // an older helper
            }
            if (native == IntPtr.Zero) return null;
            var views = new NativeMethods.RelayView[endpointIds.Length];
            for (uint i = 0; i < endpointIds.Length; ++i)
            {
                if (NativeMethods.ovra_relay_get_view(native, i, out views[i]) == 0)
                {
                    NativeMethods.ovra_relay_destroy(native);
                    return null;
                }
            }
            return new Relay(client, onMessage, endpointIds, native, views);
        }

        internal static IntPtr Callback
        {
            get { return NativeMethods.ovra_relay_message_callback(); }
        }

        /// <summary>True on one of the relay's reader threads (OnMessage runs there).</summary>
        internal bool OnReader
        {
            get
            {
                Thread[] current = threads;
                if (current == null) return false;
                foreach (Thread thread in current)
                    if (thread == Thread.CurrentThread) return true;
                return false;
            }
        }

        internal bool Running
        {
            get { return threads != null; }
        }

        /// <summary>
        /// Before the library starts: throws away what the last run left
        /// (counted as dropped, as the library counts its queue's leftovers),
        /// opens the relay and starts the readers.
        /// </summary>
        internal void Open()
        {
            for (uint i = 0; i < endpointIds.Length; ++i)
                Interlocked.Add(ref discarded[i], (long)NativeMethods.ovra_relay_discard(Native, i));
            stopping = false;
            NativeMethods.ovra_relay_set_closed(Native, 0);
            var started = new Thread[endpointIds.Length];
            try
            {
                for (int i = 0; i < started.Length; ++i)
                {
                    int index = i;
                    started[i] = new Thread(() => Read(index));
                    started[i].IsBackground = true;
                    started[i].Name = "Ovra.TcpClient OnMessage " + endpointIds[i];
                    started[i].Start();
                }
            }
            finally
            {
                threads = started;
            }
        }

        /// <summary>
        /// After the library stopped (or failed to start): ends the readers
        /// after the message each is handing over and joins them. What the
        /// relay still holds stays there until the next start.
        /// </summary>
        internal void Close()
        {
            Thread[] current = threads;
            if (current == null) return;
            stopping = true;
            NativeMethods.ovra_relay_set_closed(Native, 1);
            foreach (Thread thread in current)
                if (thread != null && thread.IsAlive && thread != Thread.CurrentThread) thread.Join();
            threads = null;
        }

        /// <summary>Messages in the relay not yet handed to OnMessage, and those it has dropped or a start threw away.</summary>
        internal void Counts(uint endpointId, out ulong held, out ulong lost)
        {
            held = 0;
            lost = 0;
            int index = Array.IndexOf(endpointIds, endpointId);
            if (index < 0) return;
            ulong dropped;
            if (NativeMethods.ovra_relay_counts(Native, (uint)index, out held, out dropped) == 0) return;
            lost = dropped + (ulong)Interlocked.Read(ref discarded[index]);
        }

        // A reader: the only consumer of its endpoint's records.
        private unsafe void Read(int index)
        {
            NativeMethods.RelayView view = views[index];
            byte* records = (byte*)view.Records;
            long* write = (long*)view.WritePosition;
            long* read = (long*)view.ReadPosition;
            long* handled = (long*)view.Handled;
            long* relayed = (long*)view.Relayed;
            int* producerWaiting = (int*)view.ProducerWaiting;
            long mask = view.CapacityBytes - 1;
            long halfBytes = view.CapacityBytes / 2;
            long halfMessages = view.CapacityMessages / 2;
            uint endpointId = endpointIds[index];
            long position = Volatile.Read(ref *read);
            long count = Volatile.Read(ref *handled);
            while (!stopping)
            {
                long end = Volatile.Read(ref *write);
                if (end == position)
                {
                    for (int i = 0; i < SpinRounds && Volatile.Read(ref *write) == position && !stopping; ++i)
                        Thread.SpinWait(20);
                    if (Volatile.Read(ref *write) == position && !stopping)
                        NativeMethods.ovra_relay_wait(Native, (uint)index, (ulong)position, SliceMs);
                    continue;
                }
                if (end - position < LagBytes)
                {
                    // Lets a busy producer get a few cache lines ahead: lines
                    // that both sides touch at once travel between the cores
                    // for every record. It stops as soon as the producer pauses.
                    for (int i = 0; i < LagRounds; ++i)
                    {
                        Thread.SpinWait(LagSpin);
                        long later = Volatile.Read(ref *write);
                        bool paused = later == end;
                        end = later;
                        if (paused || end - position >= LagBytes) break;
                    }
                }
                while (position != end && !stopping)
                {
                    int offset = (int)(position & mask);
                    uint length = *(uint*)(records + offset);
                    if (length == Wrap)
                    {
                        // The next record is at offset 0; its release frees this space too.
                        position += mask + 1 - offset;
                        continue;
                    }
                    try
                    {
                        onMessage(endpointId, new ReadOnlySpan<byte>(records + offset + 4, (int)length));
                    }
                    catch (Exception)
                    {
                        client.CountCallbackError(endpointId, true);
                    }
                    position += (4 + length + 7) & ~7u;
                    Volatile.Write(ref *read, position);
                    Volatile.Write(ref *handled, ++count);
                    // A producer waiting on a full relay is woken once half of it is free.
                    if (Volatile.Read(ref *producerWaiting) != 0 &&
                        Volatile.Read(ref *write) - position <= halfBytes &&
                        Volatile.Read(ref *relayed) - count <= halfMessages)
                        NativeMethods.ovra_relay_wake_producer(Native, (uint)index);
                }
                // Caught up: a producer that began to wait meanwhile is woken now.
                Interlocked.MemoryBarrier();
                if (Volatile.Read(ref *producerWaiting) != 0) NativeMethods.ovra_relay_wake_producer(Native, (uint)index);
            }
        }
    }

    /// <summary>
    /// The record declarations checked against the library once, at the first
    /// client: the sizes the initialisers stamp, the defaults of the
    /// configuration (a field out of place reads another one's default, and
    /// ClientOptions states the same defaults) and the ABI version.
    /// </summary>
    internal static class Layout
    {
        internal const uint AbiVersion = 1;

        private static readonly object Guard = new object();
        private static bool checkedOnce;  // guarded by Guard
        private static string problem;    // guarded by Guard; null when the layouts match

        internal static void Check()
        {
            string found;
            lock (Guard)
            {
                if (!checkedOnce)
                {
                    problem = FindProblem();
                    checkedOnce = true;
                }
                found = problem;
            }
            if (found != null) throw new InvalidOperationException("Ovra.TcpClient: " + found);
        }

        private static string FindProblem()
        {
            uint abi = NativeMethods.ovra_client_get_abi_version();
            if (abi != AbiVersion)
                return "the library has ABI version " + abi + "; this assembly needs " + AbiVersion;
            return RecordProblem(typeof(ConfigRecord), NativeMethods.ovra_client_config_init) ??
                   RecordProblem(typeof(EndpointRecord), NativeMethods.ovra_client_endpoint_config_init) ??
                   RecordProblem(typeof(StatsRecord), NativeMethods.ovra_client_stats_init) ?? ConfigDefaultsProblem();
        }

        /// <summary>Null when the initialiser stamps the declared size of recordType.</summary>
        internal static string RecordProblem(Type recordType, Action<IntPtr> initialiser)
        {
            int declared = Marshal.SizeOf(recordType);
            // Room to spare: a larger library record lands in owned memory and is reported.
            IntPtr room = Marshal.AllocHGlobal(declared + 256);
            try
            {
                initialiser(room);
                uint stamped = (uint)Marshal.ReadInt32(room);
                if (stamped == declared) return null;
                return recordType.Name + " is declared with " + declared + " bytes but the library's initialiser stamps " +
                       stamped;
            }
            finally
            {
                Marshal.FreeHGlobal(room);
            }
        }

        internal static ConfigRecord InitialisedConfig()
        {
            IntPtr room = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(ConfigRecord)));
            try
            {
                NativeMethods.ovra_client_config_init(room);
                return (ConfigRecord)Marshal.PtrToStructure(room, typeof(ConfigRecord));
            }
            finally
            {
                Marshal.FreeHGlobal(room);
            }
        }

        private static string ConfigDefaultsProblem()
        {
            ConfigRecord config = InitialisedConfig();
            var defaults = new ClientOptions();
            uint[] actual = {config.AbiVersion,
                             config.EndpointCount,
                             config.QueueCapacityMessages,
                             config.QueueFullPolicy,
                             config.ReceiveChunkBytes,
                             config.SocketReceiveBufferBytes,
                             config.ConnectTimeoutMs,
                             config.TokenSendTimeoutMs,
                             config.PollIntervalMs,
                             config.ReconnectInitialDelayMs,
                             config.ReconnectMaxDelayMs,
                             config.StableConnectionMs,
                             config.KeepaliveTimeMs,
                             config.KeepaliveIntervalMs,
                             config.KeepaliveProbeCount};
            uint[] expected = {AbiVersion,
                               0,
                               defaults.QueueCapacityMessages,
                               (uint)defaults.QueueFullPolicy,
                               defaults.ReceiveChunkBytes,
                               defaults.SocketReceiveBufferBytes,
                               defaults.ConnectTimeoutMs,
                               defaults.TokenSendTimeoutMs,
                               defaults.PollIntervalMs,
                               defaults.ReconnectInitialDelayMs,
                               defaults.ReconnectMaxDelayMs,
                               defaults.StableConnectionMs,
                               defaults.KeepaliveTimeMs,
                               defaults.KeepaliveIntervalMs,
                               defaults.KeepaliveProbeCount};
            for (int i = 0; i < expected.Length; ++i)
            {
                if (actual[i] != expected[i])
                    return "ConfigRecord does not read the defaults of ovra_client_config_init (value " + i + ": " +
                           actual[i] + ", not " + expected[i] + ")";
            }
            return null;
        }
    }

    /// <summary>When and on which thread a client was destroyed (for the tests).</summary>
    internal sealed class Destruction
    {
        internal readonly ManualResetEventSlim Done = new ManualResetEventSlim(false);
        internal volatile int ThreadId;  // written once, before Done is set
    }

    /// <summary>
    /// The native client. The destroy frees the callback delegates' handles
    /// afterwards; it runs on the thread that releases the last reference
    /// when that is the owner's Dispose (or a call that Dispose waited for),
    /// and on a background thread of its own when the finaliser or one of the
    /// library's threads releases it.
    /// </summary>
    internal sealed class ClientHandle : SafeHandle
    {
        private readonly List<GCHandle> delegates = new List<GCHandle>();  // written before the handle is set
        private volatile bool disposedByOwner;  // set by MarkDisposedByOwner before Dispose

        internal ClientHandle() : base(IntPtr.Zero, true) {}

        internal readonly Destruction Destruction = new Destruction();

        // The client's message relay, freed after the destroy; set before the handle is.
        internal Relay Relay;

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        internal void Keep(Delegate callback)
        {
            delegates.Add(GCHandle.Alloc(callback));
        }

        internal void Adopt(IntPtr client)
        {
            SetHandle(client);
        }

        internal void MarkDisposedByOwner()
        {
            disposedByOwner = true;
        }

        internal void FreeCallbacks()
        {
            foreach (GCHandle callback in delegates) callback.Free();
            delegates.Clear();
        }

        protected override bool ReleaseHandle()
        {
            IntPtr client = handle;
            // The finaliser thread must not wait for the library's threads.
            if (!disposedByOwner && HandOff(client)) return true;
            int code = NativeMethods.ovra_client_destroy(client);
            // The last reference went away on one of the library's threads.
            if (code == (int)Result.ReentrantCall) return HandOff(client);
            Destroyed(code);
            return code == 0;
        }

        private bool HandOff(IntPtr client)
        {
            try
            {
                var thread = new Thread(() => Destroyed(NativeMethods.ovra_client_destroy(client)));
                thread.IsBackground = true;
                thread.Name = "Ovra.TcpClient destroy";
                thread.Start();
                return true;
            }
            catch (Exception)
            {
                return false;  // no thread to be had (process exit): destroy in place
            }
        }

        private void Destroyed(int code)
        {
            // Only once no library thread can call them any more.
            if (code != 0) return;
            FreeCallbacks();
            if (Relay != null)
            {
                // Its readers end with the last run; a client is destroyed off them (see Dispose).
                Relay.Close();
                NativeMethods.ovra_relay_destroy(Relay.Native);
            }
            Destruction.ThreadId = Thread.CurrentThread.ManagedThreadId;
            Destruction.Done.Set();
        }
    }

    /// <summary>
    /// The pending ReadAsync calls of one endpoint and the thread that serves
    /// them (see the top of this file).
    /// </summary>
    internal sealed class AsyncReader
    {
        // A library wait of the reader lasts at most this long, so that a
        // cancelled read leaves the library within it. Written only by the
        // tests, before they make a reader.
        internal static uint SliceMs = 50;

        private readonly Client client;
        private readonly uint endpointId;
        // gate guards waiters, held, heldLength, thread and closing; the
        // reader thread and ReadAsync, TryRead and Close take it.
        private readonly object gate = new object();
        private readonly LinkedList<Waiter> waiters = new LinkedList<Waiter>();
        private byte[] held = new byte[Client.MaxPayloadBytes];
        private int heldLength = -1;  // -1: no message kept
        private Thread thread;
        private bool closing;
        // Set under gate while a message is kept: TryRead looks without the lock.
        private volatile bool holding;
        // The reader's calls under way in ovra_client_read (0 or 1); written by the reader.
        private int inLibrary;

        internal AsyncReader(Client client, uint endpointId)
        {
            this.client = client;
            this.endpointId = endpointId;
        }

        internal int InLibrary
        {
            get { return Volatile.Read(ref inLibrary); }
        }

        internal abstract class Waiter
        {
            internal LinkedListNode<Waiter> Node;                 // written under gate
            internal CancellationTokenRegistration Registration;  // written and read under gate
            // False when the message does not fit (the waiter has failed).
            internal abstract bool Deliver(byte[] data, int length);
            internal abstract void Stopped(uint endpointId);
            internal abstract void Fail(Exception error);
            internal abstract void Cancel(CancellationToken token);
            internal abstract bool IsCompleted { get; }
        }

        // A pending read completing a task of T.
        internal abstract class Waiter<T> : Waiter
        {
            internal readonly TaskCompletionSource<T> Source =
                new TaskCompletionSource<T>(TaskCreationOptions.RunContinuationsAsynchronously);

            internal override void Fail(Exception error)
            {
                Source.TrySetException(error);
            }

            internal override void Cancel(CancellationToken token)
            {
                Source.TrySetCanceled(token);
            }

            internal override bool IsCompleted
            {
                get { return Source.Task.IsCompleted; }
            }
        }

        internal sealed class ArrayWaiter : Waiter<byte[]>
        {
            internal override bool Deliver(byte[] data, int length)
            {
                var copy = new byte[length];
                Buffer.BlockCopy(data, 0, copy, 0, length);
                Source.TrySetResult(copy);
                return true;
            }

            internal override void Stopped(uint endpointId)
            {
                Source.TrySetResult(null);
            }
        }

        internal sealed class MemoryWaiter : Waiter<int>
        {
            internal Memory<byte> Buffer;

            internal override bool Deliver(byte[] data, int length)
            {
                if (length > Buffer.Length)
                {
                    Source.TrySetException(new OvraException(
                        Result.BufferTooSmall, "ReadAsync: the buffer has " + Buffer.Length +
                                                   " bytes and the next message " + length + "; the message stays first"));
                    return false;
                }
                Span<byte> target = Buffer.Span;
                new ReadOnlySpan<byte>(data, 0, length).CopyTo(target);
                Source.TrySetResult(length);
                return true;
            }

            internal override void Stopped(uint endpointId)
            {
                Source.TrySetException(new OvraStoppedException(endpointId));
            }
        }

        internal void Add(Waiter waiter, CancellationToken token)
        {
            lock (gate)
            {
                if (heldLength >= 0 && waiter.Deliver(held, heldLength))
                {
                    heldLength = -1;
                    holding = false;
                    return;
                }
                if (waiter.IsCompleted) return;  // the kept message did not fit
                waiter.Node = waiters.AddLast(waiter);
                if (thread == null)
                {
                    thread = new Thread(Run);
                    thread.IsBackground = true;
                    thread.Name = "Ovra.TcpClient reader " + endpointId;
                    thread.Start();
                }
                Monitor.PulseAll(gate);
            }
            if (!token.CanBeCanceled) return;
            // Outside gate: a token cancelled meanwhile runs the callback here.
            CancellationTokenRegistration registration = token.Register(() => {
                lock (gate)
                {
                    if (waiter.Node.List == null) return;
                    waiters.Remove(waiter.Node);
                }
                waiter.Cancel(token);
            });
            bool completed;
            lock (gate)
            {
                completed = waiter.IsCompleted;
                if (!completed) waiter.Registration = registration;
            }
            if (completed) registration.Dispose();
        }

        /// <summary>The kept message, if there is one and it fits; false when there is none.</summary>
        internal bool TakeHeld(Span<byte> buffer, out int length)
        {
            length = 0;
            if (!holding) return false;
            lock (gate)
            {
                if (heldLength < 0) return false;
                if (heldLength > buffer.Length)
                    throw new OvraException(Result.BufferTooSmall, "TryRead: the buffer has " + buffer.Length +
                                                                       " bytes and the next message " + heldLength +
                                                                       "; the message stays first");
                new ReadOnlySpan<byte>(held, 0, heldLength).CopyTo(buffer);
                length = heldLength;
                heldLength = -1;
                holding = false;
                return true;
            }
        }

        /// <summary>
        /// Ends the reader thread; the client is stopped, so a read still
        /// pending sees the endpoint stopped.
        /// </summary>
        internal void Close()
        {
            var finished = new List<CancellationTokenRegistration>();
            lock (gate)
            {
                closing = true;
                Monitor.PulseAll(gate);
                foreach (Waiter waiter in waiters)
                {
                    waiter.Stopped(endpointId);
                    finished.Add(waiter.Registration);
                }
                waiters.Clear();
            }
            foreach (CancellationTokenRegistration registration in finished) registration.Dispose();
        }

        private void Run()
        {
            var buffer = new byte[Client.MaxPayloadBytes];
            var finished = new List<CancellationTokenRegistration>();
            while (true)
            {
                lock (gate)
                {
                    while (!closing && (waiters.Count == 0 || heldLength >= 0)) Monitor.Wait(gate);
                    if (closing) return;
                }
                int code;
                uint length = 0;
                Exception failure = null;
                Interlocked.Increment(ref inLibrary);
                try
                {
                    code = client.NativeRead(endpointId, buffer, out length, SliceMs);
                }
                catch (Exception error)
                {
                    // ObjectDisposedException: the handle was closed meanwhile.
                    code = (int)Result.InvalidState;
                    failure = error;
                }
                finally
                {
                    Interlocked.Decrement(ref inLibrary);
                }
                if (code == (int)Result.Timeout) continue;
                lock (gate)
                {
                    if (code == (int)Result.Ok)
                    {
                        Deliver(ref buffer, (int)length, finished);
                    }
                    else
                    {
                        foreach (Waiter waiter in waiters)
                        {
                            if (code == (int)Result.Stopped)
                                waiter.Stopped(endpointId);
                            else
                                waiter.Fail(failure ?? new OvraException((Result)code, "ReadAsync"));
                            finished.Add(waiter.Registration);
                        }
                        waiters.Clear();
                    }
                }
                // Outside gate: a registration's Dispose waits for its callback, which takes gate.
                foreach (CancellationTokenRegistration registration in finished) registration.Dispose();
                finished.Clear();
            }
        }

        // Under gate: to the oldest pending read that it fits, or kept.
        private void Deliver(ref byte[] buffer, int length, List<CancellationTokenRegistration> finished)
        {
            while (waiters.Count > 0)
            {
                Waiter waiter = waiters.First.Value;
                waiters.RemoveFirst();
                finished.Add(waiter.Registration);
                if (waiter.Deliver(buffer, length)) return;
            }
            byte[] spare = held;
            held = buffer;
            heldLength = length;
            holding = true;
            buffer = spare;
        }
    }

    /// <summary>
    /// One client of one to three endpoints: polled with <see cref="TryRead"/>,
    /// <see cref="Read(uint, TimeSpan)"/> or <see cref="ReadAsync(uint, CancellationToken)"/>,
    /// or served by <see cref="ClientOptions.OnMessage"/>. Every member may be
    /// called from any thread.
    /// </summary>
    public sealed class Client : IDisposable
    {
        /// <summary>The text of LastError after OnMessage threw.</summary>
        public const string MessageCallbackThrew = "message callback threw an exception";

        /// <summary>The largest payload of a message: a buffer this large always fits.</summary>
        public const int MaxPayloadBytes = 1000;

        internal const uint WaitForever = 0xFFFFFFFF;
        // The longest timeout that Milliseconds accepts, in ticks.
        private const long MaxTimeoutTicks = (WaitForever - 1L) * TimeSpan.TicksPerMillisecond;

        private readonly ClientHandle handle = new ClientHandle();
        private readonly MessageHandler onMessage;
        private readonly LogHandler onLog;
        private readonly StateHandler onState;
        private readonly uint[] endpointIds;
        // errorsLock guards callbackErrors (per endpoint index, written by the
        // trampolines on the library's threads) and messageErrorMark: the
        // library's last-error text when OnMessage last threw, or null.
        private readonly object errorsLock = new object();
        private readonly ulong[] callbackErrors;
        private string messageErrorMark;
        // The ReadAsync readers by endpoint index, made at the first ReadAsync
        // of each; written under errorsLock, read without it (a reference is
        // published once and never replaced).
        private readonly AsyncReader[] readers;
        private volatile bool anyReader;  // set once a reader exists: TryRead looks for a kept message
        // The polling endpoints' batches by endpoint index, all made by the
        // constructor; null without the batch helper or with OnMessage.
        private readonly Batch[] batches;
        // The message relay with OnMessage; null without the helper (the
        // library then calls OnMessage through DeliverMessage).
        private readonly Relay relay;
        // runLock: held by Start and Stop around the library's start or stop
        // and the relay's readers, so that the readers run exactly while the
        // library does. Never taken on the client's own threads (the relay's
        // readers and the event thread), which a stop holding it may wait for.
        private readonly object runLock = new object();
        // The thread that last delivered OnLog or OnState: written by it at
        // each event, so it is the library's live event thread when it is
        // the calling thread.
        private volatile Thread eventThread;
        // Set once by the first Dispose; every later call throws ObjectDisposedException.
        private int disposed;

        /// <summary>Validates and copies the configuration (<c>ovra_client_create</c>); the client starts stopped.</summary>
        /// <exception cref="ArgumentException">
        /// No endpoints, more than three, a null one, or two with one ClientId
        /// (ParamName names "endpoints" or "ClientId").
        /// </exception>
        /// <exception cref="OvraException">The library refused a setting (<see cref="Result.InvalidArgument"/>) or failed.</exception>
        /// <exception cref="InvalidOperationException">The native library does not match this assembly.</exception>
        public Client(IList<Endpoint> endpoints, ClientOptions options = null)
        {
            if (endpoints == null) throw new ArgumentNullException(nameof(endpoints));
            if (endpoints.Count < 1 || endpoints.Count > 3)
                throw new ArgumentException("a client has one to three endpoints, not " + endpoints.Count,
                                            nameof(endpoints));
            for (int i = 0; i < endpoints.Count; ++i)
            {
                if (endpoints[i] == null) throw new ArgumentNullException(nameof(endpoints), "endpoint " + i + " is null");
                for (int j = 0; j < i; ++j)
                {
                    if (endpoints[j].ClientId == endpoints[i].ClientId)
                        throw new ArgumentException("two endpoints have ClientId " + endpoints[i].ClientId,
                                                    nameof(Endpoint.ClientId));
                }
            }
            Layout.Check();
            options = options ?? new ClientOptions();
            onMessage = options.OnMessage;
            onLog = options.OnLog;
            onState = options.OnState;
            endpointIds = new uint[endpoints.Count];
            callbackErrors = new ulong[endpoints.Count];
            readers = new AsyncReader[endpoints.Count];
            for (int i = 0; i < endpoints.Count; ++i) endpointIds[i] = endpoints[i].ClientId;
            if (onMessage != null) relay = Relay.Make(this, onMessage, endpointIds);
            IntPtr batchRead = onMessage == null && !Batching.Disabled ? Batching.ReadFunction : IntPtr.Zero;
            if (batchRead != IntPtr.Zero)
            {
                batches = new Batch[endpoints.Count];
                for (int i = 0; i < endpoints.Count; ++i) batches[i] = new Batch(this, endpoints[i].ClientId, batchRead);
            }

            ConfigRecord config = Layout.InitialisedConfig();
            config.QueueCapacityMessages = options.QueueCapacityMessages;
            config.QueueFullPolicy = (uint)options.QueueFullPolicy;
            config.ReceiveChunkBytes = options.ReceiveChunkBytes;
            config.SocketReceiveBufferBytes = options.SocketReceiveBufferBytes;
            config.ConnectTimeoutMs = options.ConnectTimeoutMs;
            config.TokenSendTimeoutMs = options.TokenSendTimeoutMs;
            config.PollIntervalMs = options.PollIntervalMs;
            config.ReconnectInitialDelayMs = options.ReconnectInitialDelayMs;
            config.ReconnectMaxDelayMs = options.ReconnectMaxDelayMs;
            config.StableConnectionMs = options.StableConnectionMs;
            config.KeepaliveTimeMs = options.KeepaliveTimeMs;
            config.KeepaliveIntervalMs = options.KeepaliveIntervalMs;
            config.KeepaliveProbeCount = options.KeepaliveProbeCount;

            // Every block below is native memory owned here until create has copied it.
            var owned = new List<IntPtr>();
            try
            {
                int stride = Marshal.SizeOf(typeof(EndpointRecord));
                IntPtr records = Marshal.AllocHGlobal(stride * endpoints.Count);
                owned.Add(records);
                for (int i = 0; i < endpoints.Count; ++i)
                {
                    Endpoint endpoint = endpoints[i];
                    byte[] host = Encoding.UTF8.GetBytes(endpoint.Host);
                    IntPtr hostText = Marshal.AllocHGlobal(host.Length + 1);
                    owned.Add(hostText);
                    Marshal.Copy(host, 0, hostText, host.Length);
                    Marshal.WriteByte(hostText, host.Length, 0);
                    byte[] tokenBytes = endpoint.TokenBytes;
                    IntPtr token = Marshal.AllocHGlobal(Math.Max(1, tokenBytes.Length));
                    owned.Add(token);
                    Marshal.Copy(tokenBytes, 0, token, tokenBytes.Length);

                    IntPtr slot = records + i * stride;
                    NativeMethods.ovra_client_endpoint_config_init(slot);
                    var record = (EndpointRecord)Marshal.PtrToStructure(slot, typeof(EndpointRecord));
                    record.ClientId = endpoint.ClientId;
                    record.Host = hostText;
                    record.Port = (ushort)endpoint.Port;
                    record.Token = token;
                    record.TokenLength = (uint)tokenBytes.Length;
                    Marshal.StructureToPtr(record, slot, false);
                }
                config.Endpoints = records;
                config.EndpointCount = (uint)endpoints.Count;

                if (relay != null)
                {
                    config.OnMessage = Relay.Callback;
                    config.UserData = relay.Native;
                    handle.Relay = relay;
                }
                else if (onMessage != null)
                {
                    config.OnMessage = Hold(new NativeMessageCallback(DeliverMessage));
                }
                if (onLog != null) config.OnLog = Hold(new NativeLogCallback(DeliverLog));
                if (onState != null) config.OnState = Hold(new NativeStateCallback(DeliverState));

                IntPtr client;
                int code = NativeMethods.ovra_client_create(ref config, out client);
                if (code != 0)
                {
                    handle.FreeCallbacks();  // the library never saw them
                    if (relay != null) NativeMethods.ovra_relay_destroy(relay.Native);
                    handle.SetHandleAsInvalid();
                    throw new OvraException((Result)code, "the library refused the configuration");
                }
                handle.Adopt(client);
            }
            finally
            {
                foreach (IntPtr block in owned) Marshal.FreeHGlobal(block);
            }
        }

        /// <summary>The library's static text for a result code ("unknown result" for any other value).</summary>
        public static string ResultString(int code)
        {
            return Utf8Text(NativeMethods.ovra_client_result_string(code));
        }

        /// <summary>Starts the client's threads: it connects every endpoint and keeps them connected.</summary>
        /// <exception cref="OvraException">
        /// <see cref="Result.InvalidState"/> when the client is running or
        /// stopping (so also from one of its callbacks); a failure to start
        /// leaves it stopped, and it may be started again.
        /// </exception>
        public void Start()
        {
            ThrowIfDisposed();
            int code = relay != null ? StartRelayed() : StartPolled();
            if (code == (int)Result.InvalidState)
                throw new OvraException((Result)code, "Start: the client is running or stopping " +
                                                          "(Start is refused from the client's own callbacks too)");
            Check(code, "Start");
        }

        private int StartRelayed()
        {
            // The client runs while its own threads do: the library would
            // refuse, and runLock may be held by a stop that waits for them.
            if (relay.OnReader || eventThread == Thread.CurrentThread) return (int)Result.InvalidState;
            lock (runLock)
            {
                // A Dispose that ran since the first look has freed the relay.
                ThrowIfDisposed();
                bool opened = !relay.Running;
                if (opened)
                {
                    try
                    {
                        relay.Open();
                    }
                    catch (Exception)
                    {
                        relay.Close();
                        throw;
                    }
                }
                int code = NativeMethods.ovra_client_start(handle);
                if (code != (int)Result.Ok && opened) relay.Close();
                return code;
            }
        }

        // The library's stop; with the relay, its readers end too once it has stopped.
        private int StopRun()
        {
            if (relay == null || eventThread == Thread.CurrentThread) return NativeMethods.ovra_client_stop(handle);
            if (relay.OnReader) return (int)Result.ReentrantCall;
            lock (runLock)
            {
                int code = NativeMethods.ovra_client_stop(handle);
                if (code == (int)Result.Ok) relay.Close();
                return code;
            }
        }

        private int StartPolled()
        {
            // The batches of the last run go as the library empties the
            // queues; they stay locked and their fillers out of the library
            // meanwhile, so that no batch holds messages of both runs.
            int locked = 0;
            int code = (int)Result.InvalidState;
            try
            {
                if (batches != null)
                {
                    for (; locked < batches.Length; ++locked)
                    {
                        batches[locked].Enter(WaitForever);
                        batches[locked].PauseFiller();
                    }
                }
                code = NativeMethods.ovra_client_start(handle);
            }
            finally
            {
                for (int i = 0; i < locked; ++i)
                {
                    batches[i].ResumeFiller(code == (int)Result.Ok);
                    batches[i].Exit();
                }
            }
            return code;
        }

        /// <summary>
        /// Stops the client and joins its threads; pending reads end with
        /// <see cref="OvraStoppedException"/> once their endpoint is drained.
        /// A stopped client may be started again.
        /// </summary>
        /// <exception cref="OvraException">
        /// <see cref="Result.ReentrantCall"/> from one of the client's own
        /// callbacks, where nothing is stopped (Dispose works there).
        /// </exception>
        public void Stop()
        {
            ThrowIfDisposed();
            int code = StopRun();
            if (code == (int)Result.ReentrantCall)
                throw new OvraException((Result)code, "Stop cannot be called from one of the client's own callbacks; " +
                                                          "call it from another thread, or call Dispose");
            Check(code, "Stop");
        }

        /// <summary>
        /// Stops the client (every waiting reader sees the endpoint stopped)
        /// and destroys it once the last call under way has returned. Never
        /// throws; later calls throw <see cref="ObjectDisposedException"/>.
        /// Called on one of the client's own threads (from a callback), it
        /// hands the stop and the destroy to a background thread of its own
        /// and returns at once; they happen after the callback has returned.
        /// A client that is never disposed is destroyed on a background thread
        /// after the finaliser has run, unless it has callbacks: those keep it
        /// alive until it is disposed.
        /// </summary>
        public void Dispose()
        {
            if (Interlocked.Exchange(ref disposed, 1) != 0) return;
            try
            {
                int code = StopRun();
                if (code == (int)Result.ReentrantCall)
                {
                    var thread = new Thread(() => Finish(true));
                    thread.IsBackground = true;
                    thread.Name = "Ovra.TcpClient dispose";
                    thread.Start();
                    return;
                }
                Finish(false);
            }
            catch (Exception)
            {
                // Dispose never throws; the finaliser destroys what is left.
            }
        }

        private void Finish(bool stop)
        {
            try
            {
                if (stop) StopRun();
                foreach (AsyncReader reader in readers)
                    if (reader != null) reader.Close();
                if (batches != null)
                    foreach (Batch batch in batches) batch.Close();
                handle.MarkDisposedByOwner();
                handle.Dispose();
            }
            catch (Exception)
            {
                // Nothing may leave Dispose or its thread.
            }
        }

        internal Destruction Destruction
        {
            get { return handle.Destruction; }
        }

        /// <summary>
        /// Copies the endpoint's next message into <paramref name="buffer"/>
        /// without allocating: true with <paramref name="length"/> set, false
        /// when none came within <paramref name="timeout"/>
        /// (<see cref="TimeSpan.Zero"/> does not wait,
        /// <see cref="Timeout.InfiniteTimeSpan"/> waits without a limit).
        /// Readers of one endpoint take turns; the limit bounds the wait for
        /// the turn too.
        /// </summary>
        /// <exception cref="OvraStoppedException">The endpoint is stopped and its queue is empty.</exception>
        /// <exception cref="OvraException">
        /// <see cref="Result.BufferTooSmall"/> (the message stays first; a
        /// buffer of <see cref="MaxPayloadBytes"/> always fits),
        /// <see cref="Result.InvalidArgument"/> for an unknown endpoint,
        /// <see cref="Result.WrongDeliveryMode"/> with OnMessage, or another failure.
        /// </exception>
        /// <exception cref="ArgumentOutOfRangeException">A negative timeout other than infinite, or one of 2^32 - 1 ms or more.</exception>
        public bool TryRead(uint endpointId, Span<byte> buffer, out int length, TimeSpan timeout)
        {
            // The argument checked without the division that the waits need.
            long ticks = timeout.Ticks;
            if (ticks < 0 || ticks > MaxTimeoutTicks) Milliseconds(timeout);
            ThrowIfDisposed();
            if (anyReader)
            {
                AsyncReader reader = ReaderOf(endpointId);
                if (reader != null && reader.TakeHeld(buffer, out length)) return true;
            }
            uint copied;
            int code;
            Batch batch = batches == null ? null : endpointIds[0] == endpointId ? batches[0] : BatchOf(endpointId);
            if (batch != null)
            {
                if (batch.TryTake(buffer, out length)) return true;
                code = batch.Read(buffer, out length, out copied, Milliseconds(timeout));
                if (code == (int)Result.Ok) return true;
            }
            else
            {
                code = NativeMethods.ovra_client_read(handle, endpointId, ref MemoryMarshal.GetReference(buffer),
                                                      (uint)buffer.Length, out copied, Milliseconds(timeout));
                length = (int)copied;
                if (code == (int)Result.Ok) return true;
            }
            length = 0;
            if (code == (int)Result.Timeout) return false;
            throw ReadFailure(code, endpointId, buffer.Length, copied, "TryRead");
        }

        private Batch BatchOf(uint endpointId)
        {
            if (batches == null) return null;
            for (int i = 0; i < endpointIds.Length; ++i)
                if (endpointIds[i] == endpointId) return batches[i];
            return null;
        }

        internal ClientHandle Handle
        {
            get { return handle; }
        }

        /// <summary>The messages the endpoint's filler holds in the spare batch (for the tests).</summary>
        internal int HeldInSpare(uint endpointId)
        {
            Batch batch = BatchOf(endpointId);
            return batch == null ? 0 : batch.SpareHeld;
        }

        /// <summary>True when OnMessage runs on the relay's readers (for the tests).</summary>
        internal bool Relayed
        {
            get { return relay != null; }
        }

        /// <summary>True when polling reads take batches through the batch helper (for the tests).</summary>
        internal bool Batched
        {
            get { return batches != null; }
        }

        /// <summary>
        /// The endpoint's next message as a new array, or null when none came
        /// within <paramref name="timeout"/>; otherwise as <see cref="TryRead"/>.
        /// </summary>
        public byte[] Read(uint endpointId, TimeSpan timeout)
        {
            var buffer = new byte[MaxPayloadBytes];
            int length;
            if (!TryRead(endpointId, buffer, out length, timeout)) return null;
            var message = new byte[length];
            Buffer.BlockCopy(buffer, 0, message, 0, length);
            return message;
        }

        /// <summary>
        /// The endpoint's next message as a new array, or null once the
        /// endpoint is stopped and its queue is empty. Pending reads of one
        /// endpoint complete in the order they were made; no thread is held
        /// per pending read. Cancelling completes the task as cancelled at
        /// once and loses no message (one taken meanwhile is returned first
        /// by the next read). Read every message with a loop:
        /// <code>
        /// byte[] message;
        /// while ((message = await client.ReadAsync(1, token)) != null) Handle(message);
        /// </code>
        /// </summary>
        /// <exception cref="ObjectDisposedException">The client is disposed.</exception>
        /// <exception cref="OvraException"><see cref="Result.WrongDeliveryMode"/> with OnMessage, or an unknown endpoint.</exception>
        public Task<byte[]> ReadAsync(uint endpointId, CancellationToken token = default(CancellationToken))
        {
            var waiter = new AsyncReader.ArrayWaiter();
            Submit(endpointId, waiter, token);
            return waiter.Source.Task;
        }

        /// <summary>
        /// Copies the endpoint's next message into <paramref name="buffer"/>
        /// and gives its length; as <see cref="ReadAsync(uint, CancellationToken)"/>,
        /// but a stopped and drained endpoint ends the task with
        /// <see cref="OvraStoppedException"/>, and a message longer than the
        /// buffer with <see cref="OvraException"/> <see cref="Result.BufferTooSmall"/>
        /// (the message stays first).
        /// </summary>
        public Task<int> ReadAsync(uint endpointId, Memory<byte> buffer, CancellationToken token = default(CancellationToken))
        {
            var waiter = new AsyncReader.MemoryWaiter();
            waiter.Buffer = buffer;
            Submit(endpointId, waiter, token);
            return waiter.Source.Task;
        }

        private void Submit(uint endpointId, AsyncReader.Waiter waiter, CancellationToken token)
        {
            ThrowIfDisposed();
            if (onMessage != null)
                throw new OvraException(Result.WrongDeliveryMode, "ReadAsync: this client delivers by OnMessage");
            int index = Array.IndexOf(endpointIds, endpointId);
            if (index < 0) throw new OvraException(Result.InvalidArgument, "ReadAsync: no endpoint " + endpointId);
            if (token.IsCancellationRequested)
            {
                waiter.Cancel(token);
                return;
            }
            AsyncReader reader = readers[index];
            if (reader == null)
            {
                lock (errorsLock)
                {
                    reader = readers[index];
                    if (reader == null)
                    {
                        reader = new AsyncReader(this, endpointId);
                        Volatile.Write(ref readers[index], reader);
                        anyReader = true;
                    }
                }
            }
            reader.Add(waiter, token);
            // A Dispose that ran meanwhile has closed the readers it saw.
            if (Volatile.Read(ref disposed) != 0) reader.Close();
        }

        /// <summary>The ReadAsync readers' threads now inside their read (the library's, or a batch's) (for the tests).</summary>
        internal int ReadersInLibrary
        {
            get
            {
                int count = 0;
                foreach (AsyncReader reader in readers)
                    if (reader != null) count += reader.InLibrary;
                return count;
            }
        }

        /// <summary>The fillers now inside the library (for the tests).</summary>
        internal int FillersInLibrary
        {
            get
            {
                int count = 0;
                if (batches != null)
                    foreach (Batch batch in batches) count += batch.InLibrary;
                return count;
            }
        }

        // The ReadAsync reader's read: through the endpoint's batch, so that
        // every reader of the endpoint takes the messages in order.
        internal int NativeRead(uint endpointId, byte[] buffer, out uint length, uint timeoutMs)
        {
            Batch batch = BatchOf(endpointId);
            if (batch == null)
                return NativeMethods.ovra_client_read(handle, endpointId, ref buffer[0], (uint)buffer.Length,
                                                      out length, timeoutMs);
            int taken;
            uint needed;
            int code = batch.Read(buffer, out taken, out needed, timeoutMs);
            length = code == (int)Result.BufferTooSmall ? needed : (uint)taken;
            return code;
        }

        private AsyncReader ReaderOf(uint endpointId)
        {
            int index = Array.IndexOf(endpointIds, endpointId);
            return index < 0 ? null : Volatile.Read(ref readers[index]);
        }

        private Exception ReadFailure(int code, uint endpointId, int size, uint needed, string call)
        {
            switch ((Result)code)
            {
            case Result.Stopped:
                return new OvraStoppedException(endpointId);
            case Result.BufferTooSmall:
                return new OvraException(Result.BufferTooSmall, call + ": the buffer has " + size +
                                                                    " bytes and the next message " + needed +
                                                                    "; the message stays first");
            case Result.WrongDeliveryMode:
                return new OvraException(Result.WrongDeliveryMode, call + ": this client delivers by OnMessage");
            case Result.InvalidArgument:
                return new OvraException(Result.InvalidArgument, call + ": no endpoint " + endpointId);
            default:
                return new OvraException((Result)code, call);
            }
        }

        private static uint Milliseconds(TimeSpan timeout)
        {
            if (timeout == Timeout.InfiniteTimeSpan) return WaitForever;
            if (timeout < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException(nameof(timeout), timeout, "a timeout is not negative (or infinite)");
            // Rounded up, so that a short positive limit still waits.
            long milliseconds = (timeout.Ticks + TimeSpan.TicksPerMillisecond - 1) / TimeSpan.TicksPerMillisecond;
            if (milliseconds >= WaitForever)
                throw new ArgumentOutOfRangeException(nameof(timeout), timeout, "a timeout is below 2^32 - 1 ms");
            return (uint)milliseconds;
        }

        /// <summary>A copy of one endpoint's statistics, taken without a lock.</summary>
        /// <exception cref="OvraException"><see cref="Result.InvalidArgument"/> for an unknown endpoint.</exception>
        public ClientStats GetStats(uint endpointId)
        {
            ThrowIfDisposed();
            var record = new StatsRecord();
            record.StructSize = (uint)Marshal.SizeOf(typeof(StatsRecord));
            // Read before the library's figures, which already count every
            // message a batch took as delivered: so the difference is never
            // negative.
            Batch batch = BatchOf(endpointId);
            ulong held = batch != null ? (ulong)batch.Held : 0;
            ulong discarded = batch != null ? (ulong)batch.Discarded : 0;
            if (relay != null) relay.Counts(endpointId, out held, out discarded);
            int code = NativeMethods.ovra_client_get_stats(handle, endpointId, ref record);
            if (code == (int)Result.InvalidArgument)
                throw new OvraException(Result.InvalidArgument, "GetStats: no endpoint " + endpointId);
            Check(code, "GetStats");
            // Messages a batch or the relay holds are queued, not yet
            // delivered; those a start threw away, or the relay dropped while
            // it closed, are dropped.
            record.MessagesDelivered -= Math.Min(record.MessagesDelivered, held + discarded);
            record.MessagesDropped += discarded;
            record.QueueDepthMessages += held;
            ulong extra;
            lock (errorsLock)
            {
                int index = Array.IndexOf(endpointIds, record.ClientId);
                extra = index >= 0 ? callbackErrors[index] : 0;
            }
            return new ClientStats(ref record, extra);
        }

        /// <summary>The client's last-error text ("" when there is none).</summary>
        public string LastError
        {
            get
            {
                ThrowIfDisposed();
                string text = LibraryLastError();
                lock (errorsLock)
                {
                    if (messageErrorMark != null)
                    {
                        if (text == messageErrorMark) return MessageCallbackThrew;
                        messageErrorMark = null;
                    }
                }
                return text;
            }
        }

        private void ThrowIfDisposed()
        {
            if (Volatile.Read(ref disposed) != 0) throw new ObjectDisposedException(typeof(Client).FullName);
        }

        private string LibraryLastError()
        {
            var buffer = new byte[256];
            while (true)
            {
                uint needed = NativeMethods.ovra_client_copy_last_error(handle, buffer, (uint)buffer.Length);
                if (needed <= buffer.Length) return Encoding.UTF8.GetString(buffer, 0, (int)Math.Max(1u, needed) - 1);
                buffer = new byte[needed];
            }
        }

        // The library's texts are UTF-8 (a log line may carry a host name);
        // PtrToStringAnsi would read them in the system code page on Windows.
        private static string Utf8Text(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        private static void Check(int code, string call)
        {
            if (code != 0) throw new OvraException((Result)code, call);
        }

        private IntPtr Hold(Delegate callback)
        {
            handle.Keep(callback);
            return Marshal.GetFunctionPointerForDelegate(callback);
        }

        internal void CountCallbackError(uint clientId, bool fromMessage)
        {
            try
            {
                string mark = fromMessage ? LibraryLastError() : null;
                lock (errorsLock)
                {
                    int index = Array.IndexOf(endpointIds, clientId);
                    if (index >= 0) callbackErrors[index] += 1;
                    if (fromMessage) messageErrorMark = mark;
                }
            }
            catch (Exception)
            {
                // Nothing may leave a trampoline.
            }
        }

        private unsafe void DeliverMessage(IntPtr userData, uint clientId, IntPtr data, uint length)
        {
            try
            {
                onMessage(clientId, new ReadOnlySpan<byte>((void*)data, (int)length));
            }
            catch (Exception)
            {
                CountCallbackError(clientId, true);
            }
        }

        private void DeliverLog(IntPtr userData, uint clientId, int level, IntPtr text)
        {
            eventThread = Thread.CurrentThread;
            try
            {
                onLog(clientId, (LogLevel)level, Utf8Text(text));
            }
            catch (Exception)
            {
                CountCallbackError(clientId, false);
            }
        }

        private void DeliverState(IntPtr userData, uint clientId, int state, int code)
        {
            eventThread = Thread.CurrentThread;
            try
            {
                onState(clientId, (State)state, code);
            }
            catch (Exception)
            {
                CountCallbackError(clientId, false);
            }
        }
    }
}
