namespace Ovra.TcpClient;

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
