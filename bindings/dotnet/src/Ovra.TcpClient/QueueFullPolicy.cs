namespace Ovra.TcpClient;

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
