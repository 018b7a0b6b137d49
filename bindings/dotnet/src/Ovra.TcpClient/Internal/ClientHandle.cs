namespace Ovra.TcpClient;

/// <summary>When and on which thread a client was destroyed (for the tests).</summary>
internal sealed class Destruction
{
    internal readonly ManualResetEventSlim Done = new ManualResetEventSlim(false);
    internal volatile int ThreadId;  // written once, before Done is set
}

/// <summary>
/// The native client. The destroy frees the callback delegates' handles
/// afterwards; it runs on the thread that releases the last reference
/// when that is the owner's Dispose (or a call that Dispose waited for),
/// and on a background thread of its own when the finaliser or one of the
/// library's threads releases it.
/// </summary>
internal sealed class ClientHandle : SafeHandle
{
    private readonly List<GCHandle> delegates = new List<GCHandle>();  // written before the handle is set
    private volatile bool disposedByOwner;  // set by MarkDisposedByOwner before Dispose

    internal ClientHandle() : base(IntPtr.Zero, true) {}

    internal readonly Destruction Destruction = new Destruction();

    // The client's message relay, freed after the destroy; set before the handle is.
    internal Relay? Relay;

    public override bool IsInvalid
    {
        get { return handle == IntPtr.Zero; }
    }

    internal void Keep(Delegate callback)
    {
        delegates.Add(GCHandle.Alloc(callback));
    }

    internal void Adopt(IntPtr client)
    {
        SetHandle(client);
    }

    internal void MarkDisposedByOwner()
    {
        disposedByOwner = true;
    }

    internal void FreeCallbacks()
    {
        foreach (GCHandle callback in delegates) callback.Free();
        delegates.Clear();
    }

    protected override bool ReleaseHandle()
    {
        IntPtr client = handle;
        // The finaliser thread must not wait for the library's threads.
        if (!disposedByOwner && HandOff(client)) return true;
        int code = NativeMethods.ovra_client_destroy(client);
        // The last reference went away on one of the library's threads.
        if (code == (int)Result.ReentrantCall) return HandOff(client);
        Destroyed(code);
        return code == 0;
    }

    private bool HandOff(IntPtr client)
    {
        try
        {
            var thread = new Thread(() => Destroyed(NativeMethods.ovra_client_destroy(client)));
            thread.IsBackground = true;
            thread.Name = "Ovra.TcpClient destroy";
            thread.Start();
            return true;
        }
        catch (Exception)
        {
            return false;  // no thread to be had (process exit): destroy in place
        }
    }

    private void Destroyed(int code)
    {
        // Only once no library thread can call them any more.
        if (code != 0) return;
        FreeCallbacks();
        if (Relay != null)
        {
            // Its readers end with the last run; a client is destroyed off them (see Dispose).
            Relay.Close();
            NativeMethods.ovra_relay_destroy(Relay.Native);
        }
        Destruction.ThreadId = Thread.CurrentThread.ManagedThreadId;
        Destruction.Done.Set();
    }
}
