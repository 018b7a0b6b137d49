namespace Ovra.TcpClient;

/// <summary>Called with each log line, on the client's event thread.</summary>
public delegate void LogHandler(uint endpointId, LogLevel level, string text);
