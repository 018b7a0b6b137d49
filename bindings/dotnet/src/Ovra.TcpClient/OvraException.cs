namespace Ovra.TcpClient;

/// <summary>A failure result of the library, with its code and the library's text.</summary>
public class OvraException : Exception
{
    /// <summary>A failure without a code of its own: <see cref="Result.SystemError"/>.</summary>
    public OvraException() : this("a failure of the ovra_tcp_client library")
    {
    }

    /// <summary>A failure described by <paramref name="message"/>: <see cref="Result.SystemError"/>.</summary>
    public OvraException(string message) : base(message)
    {
        Code = Result.SystemError;
    }

    /// <summary>A failure described by <paramref name="message"/> and caused by <paramref name="innerException"/>: <see cref="Result.SystemError"/>.</summary>
    public OvraException(string message, Exception innerException) : base(message, innerException)
    {
        Code = Result.SystemError;
    }

    /// <summary>The failure <paramref name="code"/> with the library's text as the message.</summary>
    public OvraException(Result code) : base(Client.ResultString((int)code) + " (" + (int)code + ")")
    {
        Code = code;
    }

    /// <summary>The failure <paramref name="code"/> with a message that says what refused what.</summary>
    public OvraException(Result code, string message)
        : base(message + ": " + Client.ResultString((int)code) + " (" + (int)code + ")")
    {
        Code = code;
    }

    /// <summary>The library's result code.</summary>
    public Result Code { get; }

    /// <summary>The library's text for <see cref="Code"/> (<c>ovra_client_result_string</c>).</summary>
    public string Text
    {
        get { return Client.ResultString((int)Code); }
    }

    /// <summary>
    /// The text of any code a host can see, the same as the Python
    /// package's <c>error_text</c>: "NAME (code): meaning" for a Windows
    /// Sockets or resolver code of a Disconnected state or of
    /// <see cref="ClientStats.LastErrorCode"/> (as the guide's table of
    /// codes gives them, on Linux too), "0: not a failure: ..." for 0, the
    /// library's text and the code ("timeout (1)") for a result code -8 to
    /// 3. Never null; "unknown code N" for any other value.
    /// </summary>
    public static string Describe(int code)
    {
        return Codes.Describe(code);
    }
}
