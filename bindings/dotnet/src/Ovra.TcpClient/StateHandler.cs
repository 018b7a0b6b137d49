namespace Ovra.TcpClient;

/// <summary>Called with each state change, on the client's event thread.</summary>
public delegate void StateHandler(uint endpointId, State state, int code);
