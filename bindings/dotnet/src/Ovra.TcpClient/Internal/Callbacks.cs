namespace Ovra.TcpClient;

/// <summary>
/// A client's callbacks as the library and the relay call them: the host's
/// delegates, the trampolines that the library's function pointers lead to,
/// and the binding's count of callbacks that threw. Nothing here refers to
/// the <see cref="Client"/>, so the threads and GC handles that reach this
/// object do not keep an undisposed client from being collected.
/// </summary>
internal sealed class Callbacks
{
    // The client whose callback the current thread runs, if any: set by the
    // trampolines around each call and once by each relay reader thread, so
    // that a call from a callback is recognised (a Dispose there cannot wait).
    [ThreadStatic]
    private static Callbacks? running;

    private readonly ClientHandle handle;
    private readonly uint[] endpointIds;
    // errorsLock guards callbackErrors (per endpoint index, written by the
    // trampolines and the relay readers) and messageErrorMark: the library's
    // last-error text when OnMessage last threw, or null.
    private readonly object errorsLock = new object();
    private readonly ulong[] callbackErrors;
    private string? messageErrorMark;
    // The thread that last delivered OnLog or OnState: written by it at each
    // event, so it is the library's live event thread when it is the calling thread.
    private volatile Thread? eventThread;

    internal Callbacks(ClientHandle handle, uint[] endpointIds, ClientOptions options)
    {
        this.handle = handle;
        this.endpointIds = endpointIds;
        callbackErrors = new ulong[endpointIds.Length];
        OnMessage = options.OnMessage;
        OnLog = options.OnLog;
        OnState = options.OnState;
    }

    internal MessageHandler? OnMessage { get; }

    internal LogHandler? OnLog { get; }

    internal StateHandler? OnState { get; }

    /// <summary>True on a thread that runs one of this client's callbacks now.</summary>
    internal bool InCallback
    {
        get { return ReferenceEquals(running, this) || eventThread == Thread.CurrentThread; }
    }

    /// <summary>True on the library's event thread (OnLog and OnState run there).</summary>
    internal bool OnEventThread
    {
        get { return eventThread == Thread.CurrentThread; }
    }

    /// <summary>Marks the calling thread, a relay reader, as one of this client's callback threads.</summary>
    internal void AdoptThread()
    {
        running = this;
    }

    internal ulong ErrorsOf(uint endpointId)
    {
        lock (errorsLock)
        {
            int index = Array.IndexOf(endpointIds, endpointId);
            return index >= 0 ? callbackErrors[index] : 0;
        }
    }

    /// <summary>The library's last-error text, with OnMessage's own text while it is the latest.</summary>
    internal string LastError()
    {
        string text = LibraryLastError();
        lock (errorsLock)
        {
            if (messageErrorMark != null)
            {
                if (text == messageErrorMark) return Client.MessageCallbackThrew;
                messageErrorMark = null;
            }
        }
        return text;
    }

    private string LibraryLastError()
    {
        var buffer = new byte[256];
        while (true)
        {
            uint needed = NativeMethods.ovra_client_copy_last_error(handle, buffer, (uint)buffer.Length);
            if (needed <= buffer.Length) return Encoding.UTF8.GetString(buffer, 0, (int)Math.Max(1u, needed) - 1);
            buffer = new byte[needed];
        }
    }

    internal void CountError(uint clientId, bool fromMessage)
    {
        try
        {
            string? mark = fromMessage ? LibraryLastError() : null;
            lock (errorsLock)
            {
                int index = Array.IndexOf(endpointIds, clientId);
                if (index >= 0) callbackErrors[index] += 1;
                if (fromMessage) messageErrorMark = mark;
            }
        }
        catch (Exception)
        {
            // Nothing may leave a trampoline.
        }
    }

    // The library's texts are UTF-8 (a log line may carry a host name);
    // PtrToStringAnsi would read them in the system code page on Windows.
    internal static string Utf8Text(IntPtr text)
    {
        if (text == IntPtr.Zero) return "";
        int length = 0;
        while (Marshal.ReadByte(text, length) != 0) ++length;
        var bytes = new byte[length];
        Marshal.Copy(text, bytes, 0, length);
        return Encoding.UTF8.GetString(bytes);
    }

    internal unsafe void DeliverMessage(IntPtr userData, uint clientId, IntPtr data, uint length)
    {
        Callbacks? outer = running;
        running = this;
        try
        {
            OnMessage!(clientId, new ReadOnlySpan<byte>((void*)data, (int)length));
        }
        catch (Exception)
        {
            CountError(clientId, true);
        }
        finally
        {
            running = outer;
        }
    }

    internal void DeliverLog(IntPtr userData, uint clientId, int level, IntPtr text)
    {
        eventThread = Thread.CurrentThread;
        try
        {
            OnLog!(clientId, (LogLevel)level, Utf8Text(text));
        }
        catch (Exception)
        {
            CountError(clientId, false);
        }
    }

    internal void DeliverState(IntPtr userData, uint clientId, int state, int code)
    {
        eventThread = Thread.CurrentThread;
        try
        {
            OnState!(clientId, (State)state, code);
        }
        catch (Exception)
        {
            CountError(clientId, false);
        }
    }
}
