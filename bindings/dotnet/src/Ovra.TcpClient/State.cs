namespace Ovra.TcpClient;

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
