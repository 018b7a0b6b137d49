namespace Ovra.TcpClient;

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
