namespace Ovra.TcpClient;

/// <summary>
/// Called once per message on the endpoint's OnMessage thread, in
/// arrival order (endpoints' calls may run at once). <paramref name="payload"/>
/// points into the binding's relay (or the library's queue) and is
/// valid only during the call: copy what you keep (<c>payload.ToArray()</c>).
/// </summary>
public delegate void MessageHandler(uint endpointId, ReadOnlySpan<byte> payload);
