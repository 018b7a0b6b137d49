namespace Ovra.TcpClient;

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
