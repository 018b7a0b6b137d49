namespace Ovra.TcpClient;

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
