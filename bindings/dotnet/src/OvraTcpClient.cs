// Ovra.TcpClient: the .NET interface to the ovra_tcp_client library over
// P/Invoke. One source for .NET Standard 2.0 and later (and Mono).
//
// Threads: the library calls OnMessage on one dispatcher thread per endpoint
// and OnLog/OnState on one event thread. An exception must not leave a
// delegate that native code called, so the trampolines catch everything and
// count it as the library counts a callback that throws: one more
// CallbackErrors on the endpoint, and for OnMessage the last error
// "message callback threw an exception".
//
// Lifetime: the delegates are held by GC handles that the ClientHandle frees
// only after ovra_client_destroy has returned, so no callback can reach a
// collected delegate. Those handles also keep a client with callbacks alive
// until it is disposed; one without callbacks is destroyed by its handle's
// finaliser when it is dropped undisposed.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Runtime.CompilerServices;
using System.Text;
using System.Threading;

[assembly: InternalsVisibleTo("Ovra.TcpClient.Tests")]

namespace Ovra.TcpClient
{
    /// <summary>The library's result codes.</summary>
    public enum Result
    {
        Ok = 0,
        Timeout = 1,
        BufferTooSmall = 2,
        Stopped = 3,
        InvalidArgument = -1,
        InvalidState = -2,
        OutOfMemory = -3,
        SystemError = -4,
        WrongDeliveryMode = -5,
        ReentrantCall = -6,
        ProtocolError = -7,
        QueueFull = -8,
    }

    /// <summary>What the network worker does with a frame that finds the queue full.</summary>
    public enum QueueFullPolicy : uint
    {
        Block = 0,
        Drop = 1,
        Disconnect = 2,
    }

    public enum LogLevel
    {
        Info = 1,
        Warning = 2,
        Error = 3,
    }

    public enum ClientState
    {
        Connecting = 1,
        Connected = 2,
        Disconnected = 3,
        Stopped = 4,
    }

    /// <summary>A failure result of the library, with its code and the library's text.</summary>
    public sealed class OvraException : Exception
    {
        public OvraException(int code) : this(code, Client.ResultString(code)) {}

        public OvraException(int code, string text) : base(text + " (" + code + ")")
        {
            Code = code;
            Text = text;
        }

        public int Code { get; private set; }
        public string Text { get; private set; }
    }

    /// <summary>One server: the host's id for it, dotted IPv4 or a host name, the port and the token.</summary>
    public sealed class Endpoint
    {
        public Endpoint(uint clientId, string host, ushort port, byte[] token = null)
        {
            ClientId = clientId;
            Host = host;
            Port = port;
            Token = token ?? new byte[0];
        }

        public uint ClientId { get; private set; }
        public string Host { get; private set; }
        public ushort Port { get; private set; }
        public byte[] Token { get; private set; }
    }

    /// <summary>Called once per message; data is valid only during the call.</summary>
    public delegate void MessageHandler(uint clientId, IntPtr data, int length);
    public delegate void LogHandler(uint clientId, LogLevel level, string text);
    public delegate void StateHandler(uint clientId, ClientState state, int code);

    /// <summary>The configuration's settings (null: the library's default) and callbacks.</summary>
    public sealed class ClientOptions
    {
        public uint? QueueCapacityMessages;
        public QueueFullPolicy? QueueFullPolicy;
        public uint? ReceiveChunkBytes;
        public uint? SocketReceiveBufferBytes;
        public uint? ConnectTimeoutMs;
        public uint? TokenSendTimeoutMs;
        public uint? PollIntervalMs;
        public uint? ReconnectInitialDelayMs;
        public uint? ReconnectMaxDelayMs;
        public uint? StableConnectionMs;
        public uint? KeepaliveTimeMs;
        public uint? KeepaliveIntervalMs;
        public uint? KeepaliveProbeCount;
        public MessageHandler OnMessage;
        public LogHandler OnLog;
        public StateHandler OnState;
    }

    /// <summary>One endpoint's statistics: the library's ovra_client_stats record.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ClientStats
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

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_read(ClientHandle client, uint clientId, byte[] buffer,
                                                    uint bufferSize, out uint length, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int ovra_client_get_stats(ClientHandle client, uint clientId, ref ClientStats stats);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern uint ovra_client_copy_last_error(ClientHandle client, byte[] buffer, uint bufferSize);
    }

    /// <summary>
    /// The record declarations checked against the library once, at the first
    /// client: the sizes the initialisers stamp, the defaults of the
    /// configuration (a field out of place reads another one's default) and
    /// the ABI version.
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
                   RecordProblem(typeof(ClientStats), NativeMethods.ovra_client_stats_init) ?? ConfigDefaultsProblem();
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

        private static string ConfigDefaultsProblem()
        {
            var config = new ConfigRecord();
            config.StructSize = 0;
            IntPtr room = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(ConfigRecord)));
            try
            {
                NativeMethods.ovra_client_config_init(room);
                config = (ConfigRecord)Marshal.PtrToStructure(room, typeof(ConfigRecord));
            }
            finally
            {
                Marshal.FreeHGlobal(room);
            }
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
            uint[] expected = {AbiVersion, 0, 16384, 2, 262144, 16777216, 3000, 1000, 50, 100, 3000, 5000, 30000, 10000, 3};
            for (int i = 0; i < expected.Length; ++i)
            {
                if (actual[i] != expected[i])
                    return "ConfigRecord does not read the defaults of ovra_client_config_init (value " + i + ": " +
                           actual[i] + ", not " + expected[i] + ")";
            }
            return null;
        }
    }

    /// <summary>The native client; destroying it frees the callback delegates' handles afterwards.</summary>
    internal sealed class ClientHandle : SafeHandle
    {
        private readonly List<GCHandle> delegates = new List<GCHandle>();  // written before the handle is set

        internal ClientHandle() : base(IntPtr.Zero, true) {}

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

        internal void FreeCallbacks()
        {
            foreach (GCHandle callback in delegates) callback.Free();
            delegates.Clear();
        }

        protected override bool ReleaseHandle()
        {
            bool destroyed = NativeMethods.ovra_client_destroy(handle) == 0;
            // Only once no library thread can call them any more.
            if (destroyed) FreeCallbacks();
            return destroyed;
        }
    }

    /// <summary>One client of one to three endpoints, polled with Read or served by OnMessage.</summary>
    public sealed class Client : IDisposable
    {
        public const string MessageCallbackThrew = "message callback threw an exception";
        public const int MaxPayloadBytes = 1000;

        private const uint WaitForever = 0xFFFFFFFF;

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

        public Client(IList<Endpoint> endpoints, ClientOptions options = null)
        {
            if (endpoints == null) throw new ArgumentNullException("endpoints");
            Layout.Check();
            options = options ?? new ClientOptions();
            onMessage = options.OnMessage;
            onLog = options.OnLog;
            onState = options.OnState;
            endpointIds = new uint[endpoints.Count];
            callbackErrors = new ulong[endpoints.Count];

            var config = new ConfigRecord();
            IntPtr configRoom = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(ConfigRecord)));
            try
            {
                NativeMethods.ovra_client_config_init(configRoom);
                config = (ConfigRecord)Marshal.PtrToStructure(configRoom, typeof(ConfigRecord));
            }
            finally
            {
                Marshal.FreeHGlobal(configRoom);
            }
            Apply(ref config.QueueCapacityMessages, options.QueueCapacityMessages);
            if (options.QueueFullPolicy.HasValue) config.QueueFullPolicy = (uint)options.QueueFullPolicy.Value;
            Apply(ref config.ReceiveChunkBytes, options.ReceiveChunkBytes);
            Apply(ref config.SocketReceiveBufferBytes, options.SocketReceiveBufferBytes);
            Apply(ref config.ConnectTimeoutMs, options.ConnectTimeoutMs);
            Apply(ref config.TokenSendTimeoutMs, options.TokenSendTimeoutMs);
            Apply(ref config.PollIntervalMs, options.PollIntervalMs);
            Apply(ref config.ReconnectInitialDelayMs, options.ReconnectInitialDelayMs);
            Apply(ref config.ReconnectMaxDelayMs, options.ReconnectMaxDelayMs);
            Apply(ref config.StableConnectionMs, options.StableConnectionMs);
            Apply(ref config.KeepaliveTimeMs, options.KeepaliveTimeMs);
            Apply(ref config.KeepaliveIntervalMs, options.KeepaliveIntervalMs);
            Apply(ref config.KeepaliveProbeCount, options.KeepaliveProbeCount);

            // Every block below is native memory owned here until create has copied it.
            var owned = new List<IntPtr>();
            try
            {
                int stride = Marshal.SizeOf(typeof(EndpointRecord));
                IntPtr records = Marshal.AllocHGlobal(stride * Math.Max(1, endpoints.Count));
                owned.Add(records);
                for (int i = 0; i < endpoints.Count; ++i)
                {
                    Endpoint endpoint = endpoints[i];
                    if (endpoint == null || endpoint.Host == null) throw new OvraException((int)Result.InvalidArgument);
                    byte[] host = Encoding.UTF8.GetBytes(endpoint.Host);
                    if (Array.IndexOf(host, (byte)0) >= 0) throw new OvraException((int)Result.InvalidArgument);
                    IntPtr hostText = Marshal.AllocHGlobal(host.Length + 1);
                    owned.Add(hostText);
                    Marshal.Copy(host, 0, hostText, host.Length);
                    Marshal.WriteByte(hostText, host.Length, 0);
                    IntPtr token = Marshal.AllocHGlobal(Math.Max(1, endpoint.Token.Length));
                    owned.Add(token);
                    Marshal.Copy(endpoint.Token, 0, token, endpoint.Token.Length);

                    IntPtr slot = records + i * stride;
                    NativeMethods.ovra_client_endpoint_config_init(slot);
                    var record = (EndpointRecord)Marshal.PtrToStructure(slot, typeof(EndpointRecord));
                    record.ClientId = endpoint.ClientId;
                    record.Host = hostText;
                    record.Port = endpoint.Port;
                    record.Token = token;
                    record.TokenLength = (uint)endpoint.Token.Length;
                    Marshal.StructureToPtr(record, slot, false);
                    endpointIds[i] = endpoint.ClientId;
                }
                config.Endpoints = records;
                config.EndpointCount = (uint)endpoints.Count;

                if (onMessage != null)
                    config.OnMessage = Hold(new NativeMessageCallback(DeliverMessage));
                if (onLog != null) config.OnLog = Hold(new NativeLogCallback(DeliverLog));
                if (onState != null) config.OnState = Hold(new NativeStateCallback(DeliverState));

                IntPtr client;
                int code = NativeMethods.ovra_client_create(ref config, out client);
                if (code != 0)
                {
                    handle.FreeCallbacks();  // the library never saw them
                    handle.SetHandleAsInvalid();
                    throw new OvraException(code);
                }
                handle.Adopt(client);
            }
            finally
            {
                foreach (IntPtr block in owned) Marshal.FreeHGlobal(block);
            }
        }

        /// <summary>The library's static text for a result code.</summary>
        public static string ResultString(int code)
        {
            return Utf8Text(NativeMethods.ovra_client_result_string(code));
        }

        public void Start()
        {
            Check(NativeMethods.ovra_client_start(handle));
        }

        public void Stop()
        {
            Check(NativeMethods.ovra_client_stop(handle));
        }

        /// <summary>
        /// Stops the client (waking every waiting reader) and frees it once the
        /// last call under way has returned. On one of the client's own threads
        /// it throws OvraException(-6) and frees nothing, as the library does.
        /// </summary>
        public void Dispose()
        {
            if (handle.IsClosed) return;
            int code = NativeMethods.ovra_client_stop(handle);
            if (code == (int)Result.ReentrantCall) throw new OvraException(code);
            handle.Dispose();
        }

        /// <summary>
        /// Copies the endpoint's next message into buffer without allocating.
        /// Ok (length set), Timeout, BufferTooSmall (length is the size needed;
        /// the message stays) or Stopped; failures throw OvraException.
        /// timeoutMilliseconds: Timeout.Infinite (-1) waits without a limit.
        /// </summary>
        public Result Read(uint clientId, byte[] buffer, out int length, int timeoutMilliseconds = Timeout.Infinite)
        {
            if (timeoutMilliseconds < Timeout.Infinite) throw new ArgumentOutOfRangeException("timeoutMilliseconds");
            uint timeout = timeoutMilliseconds == Timeout.Infinite ? WaitForever : (uint)timeoutMilliseconds;
            uint size = buffer == null ? 0u : (uint)buffer.Length;
            uint copied;
            int code = NativeMethods.ovra_client_read(handle, clientId, buffer, size, out copied, timeout);
            if (code < 0) throw new OvraException(code);
            length = code == (int)Result.Ok || code == (int)Result.BufferTooSmall ? (int)copied : 0;
            return (Result)code;
        }

        public ClientStats GetStats(uint clientId)
        {
            var stats = new ClientStats();
            stats.StructSize = (uint)Marshal.SizeOf(typeof(ClientStats));
            Check(NativeMethods.ovra_client_get_stats(handle, clientId, ref stats));
            lock (errorsLock)
            {
                int index = Array.IndexOf(endpointIds, stats.ClientId);
                if (index >= 0) stats.CallbackErrors += callbackErrors[index];
            }
            return stats;
        }

        /// <summary>The client's last-error text ("" when there is none).</summary>
        public string LastError
        {
            get
            {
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

        private static void Apply(ref uint field, uint? value)
        {
            if (value.HasValue) field = value.Value;
        }

        private static void Check(int code)
        {
            if (code != 0) throw new OvraException(code);
        }

        private IntPtr Hold(Delegate callback)
        {
            handle.Keep(callback);
            return Marshal.GetFunctionPointerForDelegate(callback);
        }

        private void CountCallbackError(uint clientId, bool fromMessage)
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

        private void DeliverMessage(IntPtr userData, uint clientId, IntPtr data, uint length)
        {
            try
            {
                onMessage(clientId, data, (int)length);
            }
            catch (Exception)
            {
                CountCallbackError(clientId, true);
            }
        }

        private void DeliverLog(IntPtr userData, uint clientId, int level, IntPtr text)
        {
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
            try
            {
                onState(clientId, (ClientState)state, code);
            }
            catch (Exception)
            {
                CountCallbackError(clientId, false);
            }
        }
    }
}
