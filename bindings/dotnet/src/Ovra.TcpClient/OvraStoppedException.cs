namespace Ovra.TcpClient;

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
