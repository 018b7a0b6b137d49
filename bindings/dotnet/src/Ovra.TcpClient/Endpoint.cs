namespace Ovra.TcpClient;

/// <summary>One server: the host's id for it, its address, port and token.</summary>
public sealed class Endpoint
{
    /// <summary>The most bytes of a token.</summary>
    public const int MaxTokenBytes = 1048576;

    /// <summary>
    /// An endpoint. <paramref name="host"/> is dotted IPv4 or a host name of
    /// 1 to 255 UTF-8 bytes without NUL; <paramref name="port"/> is 1 to
    /// 65535; <paramref name="token"/> (copied; null for none) is sent once
    /// after every connect, at most <see cref="MaxTokenBytes"/> bytes.
    /// </summary>
    /// <exception cref="ArgumentException">A wrong value; ParamName names the property.</exception>
    public Endpoint(uint clientId, string host, int port, byte[]? token = null)
    {
        if (host == null) throw new ArgumentNullException(nameof(Host), "Host must not be null");
        if (host.Length == 0) throw new ArgumentException("Host must not be empty", nameof(Host));
        if (host.IndexOf('\0') >= 0) throw new ArgumentException("Host must not contain NUL", nameof(Host));
        if (Encoding.UTF8.GetByteCount(host) > 255)
            throw new ArgumentException("Host must be at most 255 bytes in UTF-8", nameof(Host));
        if (port < 1 || port > 65535)
            throw new ArgumentOutOfRangeException(nameof(Port), port, "Port must be 1 to 65535");
        if (token != null && token.Length > MaxTokenBytes)
            throw new ArgumentException("Token must be at most " + MaxTokenBytes + " bytes", nameof(Token));
        ClientId = clientId;
        Host = host;
        Port = port;
        token = token ?? new byte[0];
        this.token = (byte[])token.Clone();
    }

    private readonly byte[] token;

    /// <summary>The host's id for the endpoint (<c>client_id</c>), unique within a client.</summary>
    public uint ClientId { get; }

    /// <summary>Dotted IPv4 or a host name (looked up, IPv4 only).</summary>
    public string Host { get; }

    /// <summary>The server's TCP port.</summary>
    public int Port { get; }

    /// <summary>A copy of the token.</summary>
    public byte[] Token
    {
        get { return (byte[])token.Clone(); }
    }

    /// <summary>"Endpoint 1 (127.0.0.1:9001)": the id, host and port; never the token.</summary>
    public override string ToString()
    {
        return "Endpoint " + ClientId + " (" + Host + ":" + Port + ")";
    }

    internal byte[] TokenBytes
    {
        get { return token; }
    }
}
