namespace Ovra.TcpClient;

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
    public MessageHandler? OnMessage { get; set; }

    /// <summary>Log lines; null (default): none.</summary>
    public LogHandler? OnLog { get; set; }

    /// <summary>State changes; null (default): none.</summary>
    public StateHandler? OnState { get; set; }
}
