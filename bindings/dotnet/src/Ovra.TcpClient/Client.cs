// Ovra.TcpClient: the .NET interface to the ovra_tcp_client library over
// P/Invoke, for .NET Standard 2.0 (Span<T> and Memory<T> from System.Memory
// there) and .NET 8 and later.
//
// Threads: OnMessage runs on one relay reader thread per endpoint (see
// Relay; without the helper, on the library's dispatcher thread of the
// endpoint), OnLog/OnState on the library's event thread. An exception must
// not leave a callback, so the readers and the trampolines catch everything
// and count it as the library counts a callback that throws: one more
// CallbackErrors on the endpoint, and for OnMessage the last error
// "message callback threw an exception". The client treats its relay
// readers as its own threads, as the library treats its dispatchers: Stop
// and Start are refused there, and Dispose hands the destroy off.
//
// Lifetime: the delegates are held by GC handles that the ClientHandle frees
// only after ovra_client_destroy has returned, so no callback can reach a
// collected delegate. The GC handles and the client's own threads (relay
// readers, batch fillers, ReadAsync readers) reach only internal objects
// (Callbacks, ClientHandle, Batch, Relay, AsyncReader), never the Client:
// so an undisposed client that the host no longer reaches is collected, and
// its finaliser hands the stop and the destroy to a thread of its own.
// The destroy joins the library's threads, so it never runs where that
// cannot work: Dispose on one of the client's own threads hands it off too.
//
// Batches: a polling endpoint's reads take the messages out of a batch,
// which one call of the batch helper (ovra_batch_relay, beside the library)
// fills with every message already queued, so that most reads cost no
// crossing into native code (see Batch). A filler thread per endpoint read
// by polling fills the next batch while reads empty the current one (two
// batches at most). TryRead, Read and the ReadAsync reader all go through
// them, so they take the messages in order.
//
// ReadAsync: a read that finds a message waiting completes at once, on the
// calling thread, unless reads of the endpoint are pending (they go first).
// Otherwise one reader thread per endpoint, started at the first such read,
// takes messages with short library waits while reads are pending and hands
// each to the oldest pending read. It waits outside the library when none is
// pending, so a cancelled read leaves no thread in the library once the
// current short wait is over; a message taken for a read that was cancelled
// meanwhile is kept and returned first by the next read of that endpoint.
namespace Ovra.TcpClient;

/// <summary>
/// One client of one to three endpoints: polled with <see cref="TryRead"/>,
/// <see cref="Read(uint, TimeSpan)"/>, <see cref="ReadAsync(uint, CancellationToken)"/>
/// or <see cref="ReadAllAsync"/>, or served by <see cref="ClientOptions.OnMessage"/>.
/// Every member may be called from any thread.
/// </summary>
public sealed class Client : IDisposable, IAsyncDisposable
{
    /// <summary>The text of LastError after OnMessage threw.</summary>
    public const string MessageCallbackThrew = "message callback threw an exception";

    /// <summary>The largest payload of a message: a buffer this large always fits.</summary>
    public const int MaxPayloadBytes = 1000;

    internal const uint WaitForever = 0xFFFFFFFF;
    // The longest timeout that Milliseconds accepts, in ticks.
    private const long MaxTimeoutTicks = (WaitForever - 1L) * TimeSpan.TicksPerMillisecond;
    private const uint MaxMs = int.MaxValue;
    private const uint MaxKeepaliveMs = 86400000;

    private readonly ClientHandle handle = new ClientHandle();
    private readonly Callbacks callbacks;
    private readonly uint[] endpointIds;
    // The ReadAsync readers by endpoint index, made at the first ReadAsync
    // of each that waits; written under readersLock, read without it (a
    // reference is published once and never replaced).
    private readonly object readersLock = new object();
    private readonly AsyncReader?[] readers;
    private volatile bool anyReader;  // set once a reader exists: TryRead looks for a kept message
    // The polling endpoints' batches by endpoint index, all made by the
    // constructor; null without the batch helper or with OnMessage.
    private readonly Batch[]? batches;
    // The message relay with OnMessage; null without the helper (the
    // library then calls OnMessage through Callbacks.DeliverMessage).
    private readonly Relay? relay;
    // runLock: held by Start and Stop around the library's start or stop
    // and the relay's readers, so that the readers run exactly while the
    // library does. Never taken on the client's own threads (the relay's
    // readers and the event thread), which a stop holding it may wait for.
    private readonly object runLock = new object();
    // The buffer of a ReadAsync that returns an array and completes at once,
    // one per thread, so that such a read allocates only the array.
    [ThreadStatic]
    private static byte[]? readScratch;
    // Set once by the first Dispose (or the finaliser); every later call
    // throws ObjectDisposedException.
    private int disposed;
    // Set once the first Dispose has stopped the client (or handed that off
    // and it is done): a later Dispose waits for it.
    private readonly ManualResetEventSlim disposeDone = new ManualResetEventSlim(false);
    // True once the constructor has made the native client: the finaliser of
    // a client whose constructor threw has nothing to do.
    private readonly bool made;

    /// <summary>Validates and copies the configuration (<c>ovra_client_create</c>); the client starts stopped.</summary>
    /// <exception cref="ArgumentException">
    /// No endpoints, more than three, a null one, or two with one ClientId
    /// (ParamName names "endpoints" or "ClientId").
    /// </exception>
    /// <exception cref="ArgumentOutOfRangeException">A setting of <paramref name="options"/> out of its range; ParamName names it.</exception>
    /// <exception cref="OvraException">The library refused the configuration or failed.</exception>
    /// <exception cref="InvalidOperationException">The native library does not match this assembly.</exception>
    public Client(IList<Endpoint> endpoints, ClientOptions? options = null)
    {
        if (endpoints == null) throw new ArgumentNullException(nameof(endpoints));
        if (endpoints.Count < 1 || endpoints.Count > 3)
            throw new ArgumentException("a client has one to three endpoints, not " + endpoints.Count,
                                        nameof(endpoints));
        for (int i = 0; i < endpoints.Count; ++i)
        {
            if (endpoints[i] == null) throw new ArgumentNullException(nameof(endpoints), "endpoint " + i + " is null");
            for (int j = 0; j < i; ++j)
            {
                if (endpoints[j].ClientId == endpoints[i].ClientId)
                    throw new ArgumentException("two endpoints have ClientId " + endpoints[i].ClientId,
                                                nameof(Endpoint.ClientId));
            }
        }
        options = options ?? new ClientOptions();
        Validate(options);
        Layout.Check();
        endpointIds = new uint[endpoints.Count];
        readers = new AsyncReader[endpoints.Count];
        for (int i = 0; i < endpoints.Count; ++i) endpointIds[i] = endpoints[i].ClientId;
        callbacks = new Callbacks(handle, endpointIds, options);
        if (callbacks.OnMessage != null) relay = Relay.Make(callbacks, callbacks.OnMessage, endpointIds);
        IntPtr batchRead = callbacks.OnMessage == null && !Batching.Disabled ? Batching.ReadFunction : IntPtr.Zero;
        if (batchRead != IntPtr.Zero)
        {
            batches = new Batch[endpoints.Count];
            for (int i = 0; i < endpoints.Count; ++i) batches[i] = new Batch(handle, endpoints[i].ClientId, batchRead);
        }

        ConfigRecord config = Layout.InitialisedConfig();
        config.QueueCapacityMessages = options.QueueCapacityMessages;
        config.QueueFullPolicy = (uint)options.QueueFullPolicy;
        config.ReceiveChunkBytes = options.ReceiveChunkBytes;
        config.SocketReceiveBufferBytes = options.SocketReceiveBufferBytes;
        config.ConnectTimeoutMs = options.ConnectTimeoutMs;
        config.TokenSendTimeoutMs = options.TokenSendTimeoutMs;
        config.PollIntervalMs = options.PollIntervalMs;
        config.ReconnectInitialDelayMs = options.ReconnectInitialDelayMs;
        config.ReconnectMaxDelayMs = options.ReconnectMaxDelayMs;
        config.StableConnectionMs = options.StableConnectionMs;
        config.KeepaliveTimeMs = options.KeepaliveTimeMs;
        config.KeepaliveIntervalMs = options.KeepaliveIntervalMs;
        config.KeepaliveProbeCount = options.KeepaliveProbeCount;

        // Every block below is native memory owned here until create has copied it.
        var owned = new List<IntPtr>();
        try
        {
            int stride = Marshal.SizeOf(typeof(EndpointRecord));
            IntPtr records = Marshal.AllocHGlobal(stride * endpoints.Count);
            owned.Add(records);
            for (int i = 0; i < endpoints.Count; ++i)
            {
                Endpoint endpoint = endpoints[i];
                byte[] host = Encoding.UTF8.GetBytes(endpoint.Host);
                IntPtr hostText = Marshal.AllocHGlobal(host.Length + 1);
                owned.Add(hostText);
                Marshal.Copy(host, 0, hostText, host.Length);
                Marshal.WriteByte(hostText, host.Length, 0);
                byte[] tokenBytes = endpoint.TokenBytes;
                IntPtr token = Marshal.AllocHGlobal(Math.Max(1, tokenBytes.Length));
                owned.Add(token);
                Marshal.Copy(tokenBytes, 0, token, tokenBytes.Length);

                IntPtr slot = records + i * stride;
                NativeMethods.ovra_client_endpoint_config_init(slot);
                var record = Marshal.PtrToStructure<EndpointRecord>(slot);
                record.ClientId = endpoint.ClientId;
                record.Host = hostText;
                record.Port = (ushort)endpoint.Port;
                record.Token = token;
                record.TokenLength = (uint)tokenBytes.Length;
                Marshal.StructureToPtr(record, slot, false);
            }
            config.Endpoints = records;
            config.EndpointCount = (uint)endpoints.Count;

            if (relay != null)
            {
                config.OnMessage = Relay.Callback;
                config.UserData = relay.Native;
                handle.Relay = relay;
            }
            else if (callbacks.OnMessage != null)
            {
                config.OnMessage = Hold(new NativeMessageCallback(callbacks.DeliverMessage));
            }
            if (callbacks.OnLog != null) config.OnLog = Hold(new NativeLogCallback(callbacks.DeliverLog));
            if (callbacks.OnState != null) config.OnState = Hold(new NativeStateCallback(callbacks.DeliverState));

            IntPtr client;
            int code = NativeMethods.ovra_client_create(ref config, out client);
            if (code != 0)
            {
                handle.FreeCallbacks();  // the library never saw them
                if (relay != null) NativeMethods.ovra_relay_destroy(relay.Native);
                handle.SetHandleAsInvalid();
                throw new OvraException((Result)code, "the library refused the configuration");
            }
            handle.Adopt(client);
        }
        finally
        {
            foreach (IntPtr block in owned) Marshal.FreeHGlobal(block);
        }
        made = true;
    }

    /// <summary>
    /// An undisposed client that the host no longer reaches: stopped and
    /// destroyed on a thread of its own (the finaliser thread must not wait
    /// for the library's threads).
    /// </summary>
    ~Client()
    {
        if (!made || Interlocked.Exchange(ref disposed, 1) != 0) return;
        try
        {
            // The thread below disposes the handle; its own finaliser must not race it.
            GC.SuppressFinalize(handle);
            var thread = new Thread(() => Finish(true));
            thread.IsBackground = true;
            thread.Name = "Ovra.TcpClient dispose";
            thread.Start();
        }
        catch (Exception)
        {
            // No thread to be had: the handle's own release destroys what is left.
            GC.ReRegisterForFinalize(handle);
        }
    }

    // The ranges the library accepts, checked here so that a wrong value names its setting.
    private static void Validate(ClientOptions options)
    {
        InRange(options.QueueCapacityMessages, 1, 1048576, nameof(ClientOptions.QueueCapacityMessages));
        InRange((uint)options.QueueFullPolicy, 0, 2, nameof(ClientOptions.QueueFullPolicy));
        InRange(options.ReceiveChunkBytes, 4096, 4194304, nameof(ClientOptions.ReceiveChunkBytes));
        InRange(options.SocketReceiveBufferBytes, 1, MaxMs, nameof(ClientOptions.SocketReceiveBufferBytes));
        InRange(options.ConnectTimeoutMs, 1, MaxMs, nameof(ClientOptions.ConnectTimeoutMs));
        InRange(options.TokenSendTimeoutMs, 1, MaxMs, nameof(ClientOptions.TokenSendTimeoutMs));
        InRange(options.PollIntervalMs, 1, MaxMs, nameof(ClientOptions.PollIntervalMs));
        InRange(options.ReconnectInitialDelayMs, 1, MaxMs, nameof(ClientOptions.ReconnectInitialDelayMs));
        InRange(options.ReconnectMaxDelayMs, Math.Max(1, options.ReconnectInitialDelayMs), MaxMs,
                nameof(ClientOptions.ReconnectMaxDelayMs));
        InRange(options.StableConnectionMs, 0, MaxMs, nameof(ClientOptions.StableConnectionMs));
        InRange(options.KeepaliveTimeMs, 1, MaxKeepaliveMs, nameof(ClientOptions.KeepaliveTimeMs));
        InRange(options.KeepaliveIntervalMs, 1, MaxKeepaliveMs, nameof(ClientOptions.KeepaliveIntervalMs));
        InRange(options.KeepaliveProbeCount, 1, 255, nameof(ClientOptions.KeepaliveProbeCount));
    }

    private static void InRange(uint value, uint low, uint high, string name)
    {
        if (value < low || value > high)
            throw new ArgumentOutOfRangeException(name, value, name + " must be " + low + " to " + high + ", not " + value);
    }

    /// <summary>The library's static text for a result code ("unknown result" for any other value).</summary>
    public static string ResultString(int code)
    {
        return Callbacks.Utf8Text(NativeMethods.ovra_client_result_string(code));
    }

    /// <summary>Starts the client's threads: it connects every endpoint and keeps them connected.</summary>
    /// <exception cref="OvraException">
    /// <see cref="Result.InvalidState"/> when the client is running or
    /// stopping (so also from one of its callbacks); a failure to start
    /// leaves it stopped, and it may be started again.
    /// </exception>
    public void Start()
    {
        ThrowIfDisposed();
        int code = relay != null ? StartRelayed() : StartPolled();
        if (code == (int)Result.InvalidState)
            throw new OvraException((Result)code, "Start: the client is running or stopping " +
                                                      "(Start is refused from the client's own callbacks too)");
        Check(code, "Start");
    }

    private int StartRelayed()
    {
        // The client runs while its own threads do: the library would
        // refuse, and runLock may be held by a stop that waits for them.
        if (relay!.OnReader || callbacks.OnEventThread) return (int)Result.InvalidState;
        lock (runLock)
        {
            // A Dispose that ran since the first look has freed the relay.
            ThrowIfDisposed();
            bool opened = !relay.Running;
            if (opened)
            {
                try
                {
                    relay.Open();
                }
                catch (Exception)
                {
                    relay.Close();
                    throw;
                }
            }
            int code = NativeMethods.ovra_client_start(handle);
            if (code != (int)Result.Ok && opened) relay.Close();
            return code;
        }
    }

    // The library's stop; with the relay, its readers end too once it has stopped.
    private int StopRun()
    {
        if (relay == null || callbacks.OnEventThread) return NativeMethods.ovra_client_stop(handle);
        if (relay.OnReader) return (int)Result.ReentrantCall;
        lock (runLock)
        {
            int code = NativeMethods.ovra_client_stop(handle);
            if (code == (int)Result.Ok) relay.Close();
            return code;
        }
    }

    private int StartPolled()
    {
        // The batches of the last run go as the library empties the
        // queues; they stay locked and their fillers out of the library
        // meanwhile, so that no batch holds messages of both runs.
        int locked = 0;
        int code = (int)Result.InvalidState;
        try
        {
            if (batches != null)
            {
                for (; locked < batches.Length; ++locked)
                {
                    batches[locked].Enter(WaitForever);
                    batches[locked].PauseFiller();
                }
            }
            code = NativeMethods.ovra_client_start(handle);
        }
        finally
        {
            for (int i = 0; i < locked; ++i)
            {
                batches![i].ResumeFiller(code == (int)Result.Ok);
                batches[i].Exit();
            }
        }
        return code;
    }

    /// <summary>
    /// Stops the client and joins its threads; pending reads end with
    /// <see cref="OvraStoppedException"/> once their endpoint is drained.
    /// A stopped client may be started again.
    /// </summary>
    /// <exception cref="OvraException">
    /// <see cref="Result.ReentrantCall"/> from one of the client's own
    /// callbacks, where nothing is stopped (Dispose works there).
    /// </exception>
    public void Stop()
    {
        ThrowIfDisposed();
        int code = StopRun();
        if (code == (int)Result.ReentrantCall)
            throw new OvraException((Result)code, "Stop cannot be called from one of the client's own callbacks; " +
                                                      "call it from another thread, or call Dispose");
        Check(code, "Stop");
    }

    /// <summary>
    /// Stops the client (every waiting reader sees the endpoint stopped) and
    /// destroys it once the last call under way has returned; when it
    /// returns, no callback runs any more, and a second Dispose meanwhile
    /// waits for the first. Never throws; later calls throw
    /// <see cref="ObjectDisposedException"/>. Called from one of the
    /// client's own callbacks, where it cannot wait for them, it hands the
    /// stop and the destroy to a background thread of its own and returns
    /// at once; they happen after the callback has returned.
    /// </summary>
    public void Dispose()
    {
        GC.SuppressFinalize(this);
        if (Interlocked.Exchange(ref disposed, 1) != 0)
        {
            // Another Dispose runs: this one returns when it is done, unless
            // it is called where that Dispose may be waiting for.
            if (!OnOwnThread) disposeDone.Wait();
            return;
        }
        try
        {
            int code = StopRun();
            if (code == (int)Result.ReentrantCall || (code != (int)Result.Ok && OnOwnThread))
            {
                var thread = new Thread(() => Finish(true));
                thread.IsBackground = true;
                thread.Name = "Ovra.TcpClient dispose";
                thread.Start();
                return;
            }
            Finish(false);
        }
        catch (Exception)
        {
            // Dispose never throws; what is left is destroyed by the handle's release.
            disposeDone.Set();
        }
    }

    /// <summary>
    /// <see cref="Dispose"/> on a thread-pool thread, so that the caller does
    /// not block while the library's threads are joined.
    /// </summary>
    public ValueTask DisposeAsync()
    {
        if (Volatile.Read(ref disposed) != 0 && disposeDone.IsSet) return default;
        if (OnOwnThread)
        {
            Dispose();
            return default;
        }
        return new ValueTask(Task.Run(Dispose));
    }

    // On one of the client's own threads: a relay reader, the library's
    // event thread, or a dispatcher running OnMessage.
    private bool OnOwnThread
    {
        get { return callbacks.InCallback || (relay != null && relay.OnReader); }
    }

    private void Finish(bool stop)
    {
        try
        {
            if (stop) StopRun();
            foreach (AsyncReader? reader in readers)
                if (reader != null) reader.Close();
            if (batches != null)
                foreach (Batch batch in batches) batch.Close();
            handle.MarkDisposedByOwner();
            handle.Dispose();
        }
        catch (Exception)
        {
            // Nothing may leave Dispose or its thread.
        }
        finally
        {
            disposeDone.Set();
        }
    }

    internal Destruction Destruction
    {
        get { return handle.Destruction; }
    }

    /// <summary>
    /// Copies the endpoint's next message into <paramref name="buffer"/>
    /// without allocating: true with <paramref name="length"/> set, false
    /// when none came within <paramref name="timeout"/>
    /// (<see cref="TimeSpan.Zero"/> does not wait,
    /// <see cref="Timeout.InfiniteTimeSpan"/> waits without a limit).
    /// Readers of one endpoint take turns; the limit bounds the wait for
    /// the turn too.
    /// </summary>
    /// <exception cref="OvraStoppedException">The endpoint is stopped and its queue is empty.</exception>
    /// <exception cref="OvraException">
    /// <see cref="Result.BufferTooSmall"/> (the message stays first; a
    /// buffer of <see cref="MaxPayloadBytes"/> always fits),
    /// <see cref="Result.InvalidArgument"/> for an unknown endpoint,
    /// <see cref="Result.WrongDeliveryMode"/> with OnMessage, or another failure.
    /// </exception>
    /// <exception cref="ArgumentOutOfRangeException">A negative timeout other than infinite, or one of 2^32 - 1 ms or more.</exception>
    public bool TryRead(uint endpointId, Span<byte> buffer, out int length, TimeSpan timeout)
    {
        // The argument checked without the division that the waits need.
        long ticks = timeout.Ticks;
        if (ticks < 0 || ticks > MaxTimeoutTicks) Milliseconds(timeout);
        ThrowIfDisposed();
        int code = ReadNow(endpointId, buffer, out length, out uint needed, timeout);
        if (code == (int)Result.Ok) return true;
        if (code == (int)Result.Timeout) return false;
        throw ReadFailure(code, endpointId, buffer.Length, needed, "TryRead");
    }

    // TryRead without the exceptions: the library's result, length set for Ok
    // and needed for BufferTooSmall.
    private int ReadNow(uint endpointId, Span<byte> buffer, out int length, out uint needed, TimeSpan timeout)
    {
        length = 0;
        needed = 0;
        if (anyReader)
        {
            AsyncReader? reader = ReaderOf(endpointId);
            if (reader != null && reader.TakeHeld(buffer, out length, out needed)) return (int)Result.Ok;
            if (needed != 0) return (int)Result.BufferTooSmall;
        }
        int code;
        Batch? batch = batches == null ? null : endpointIds[0] == endpointId ? batches[0] : BatchOf(endpointId);
        if (batch != null)
        {
            if (batch.TryTake(buffer, out length)) return (int)Result.Ok;
            code = batch.Read(buffer, out length, out needed, Milliseconds(timeout));
        }
        else
        {
            code = NativeMethods.ovra_client_read(handle, endpointId, ref MemoryMarshal.GetReference(buffer),
                                                  (uint)buffer.Length, out uint copied, Milliseconds(timeout));
            length = code == (int)Result.Ok ? (int)copied : 0;
            needed = code == (int)Result.BufferTooSmall ? copied : 0;
        }
        if (code != (int)Result.Ok) length = 0;
        return code;
    }

    private Batch? BatchOf(uint endpointId)
    {
        if (batches == null) return null;
        for (int i = 0; i < endpointIds.Length; ++i)
            if (endpointIds[i] == endpointId) return batches[i];
        return null;
    }

    internal ClientHandle Handle
    {
        get { return handle; }
    }

    /// <summary>The messages the endpoint's filler holds in the spare batch (for the tests).</summary>
    internal int HeldInSpare(uint endpointId)
    {
        Batch? batch = BatchOf(endpointId);
        return batch == null ? 0 : batch.SpareHeld;
    }

    /// <summary>The threads the client runs now beside the library's: fillers, ReadAsync readers, relay readers (for the tests).</summary>
    internal List<Thread> OwnThreads()
    {
        var threads = new List<Thread>();
        if (batches != null)
            foreach (Batch batch in batches)
                if (batch.Filler is Thread filler) threads.Add(filler);
        foreach (AsyncReader? reader in readers)
            if (reader?.Thread is Thread thread) threads.Add(thread);
        if (relay?.Threads is Thread[] relayed) threads.AddRange(relayed);
        return threads;
    }

    /// <summary>True when OnMessage runs on the relay's readers (for the tests).</summary>
    internal bool Relayed
    {
        get { return relay != null; }
    }

    /// <summary>True when polling reads take batches through the batch helper (for the tests).</summary>
    internal bool Batched
    {
        get { return batches != null; }
    }

    /// <summary>
    /// The endpoint's next message as a new array, or null when none came
    /// within <paramref name="timeout"/>; otherwise as <see cref="TryRead"/>.
    /// </summary>
    public byte[]? Read(uint endpointId, TimeSpan timeout)
    {
        var buffer = new byte[MaxPayloadBytes];
        if (!TryRead(endpointId, buffer, out int length, timeout)) return null;
        var message = new byte[length];
        Buffer.BlockCopy(buffer, 0, message, 0, length);
        return message;
    }

    /// <summary>
    /// The endpoint's next message as a new array. Completes at once, on the
    /// calling thread and without allocating beyond the array, when a
    /// message is waiting and no other read of the endpoint is pending.
    /// Pending reads of one endpoint complete in the order they were made; no
    /// thread is held per pending read. Once the endpoint is stopped and its
    /// queue is empty the read ends with <see cref="OvraStoppedException"/>,
    /// as <see cref="ReadAsync(uint, Memory{byte}, CancellationToken)"/> does
    /// (<see cref="ReadAllAsync"/> ends there instead). Cancelling
    /// completes the read as cancelled at once and loses no message (one
    /// taken meanwhile is returned first by the next read).
    /// </summary>
    /// <exception cref="ObjectDisposedException">The client is disposed.</exception>
    /// <exception cref="OvraException"><see cref="Result.WrongDeliveryMode"/> with OnMessage, or <see cref="Result.InvalidArgument"/> for an unknown endpoint.</exception>
    public ValueTask<byte[]> ReadAsync(uint endpointId, CancellationToken cancellationToken = default)
    {
        int index = AsyncIndex(endpointId);
        if (cancellationToken.IsCancellationRequested)
            return new ValueTask<byte[]>(Task.FromCanceled<byte[]>(cancellationToken));
        if (CanReadNow(index))
        {
            byte[] scratch = readScratch ??= new byte[MaxPayloadBytes];
            int code = ReadNow(endpointId, scratch, out int length, out uint needed, TimeSpan.Zero);
            if (code == (int)Result.Ok) return new ValueTask<byte[]>(scratch.AsSpan(0, length).ToArray());
            if (code != (int)Result.Timeout)
                return new ValueTask<byte[]>(
                    Task.FromException<byte[]>(ReadFailure(code, endpointId, MaxPayloadBytes, needed, "ReadAsync")));
        }
        var waiter = new AsyncReader.ArrayWaiter();
        Submit(index, waiter, cancellationToken);
        return new ValueTask<byte[]>(waiter.Source.Task);
    }

    /// <summary>
    /// Copies the endpoint's next message into <paramref name="buffer"/> and
    /// gives its length; as <see cref="ReadAsync(uint, CancellationToken)"/>
    /// (a read that completes at once allocates nothing), and a message
    /// longer than the buffer ends the read with <see cref="OvraException"/>
    /// <see cref="Result.BufferTooSmall"/> (the message stays first).
    /// </summary>
    /// <exception cref="ObjectDisposedException">The client is disposed.</exception>
    /// <exception cref="OvraException"><see cref="Result.WrongDeliveryMode"/> with OnMessage, or <see cref="Result.InvalidArgument"/> for an unknown endpoint.</exception>
    public ValueTask<int> ReadAsync(uint endpointId, Memory<byte> buffer, CancellationToken cancellationToken = default)
    {
        int index = AsyncIndex(endpointId);
        if (cancellationToken.IsCancellationRequested)
            return new ValueTask<int>(Task.FromCanceled<int>(cancellationToken));
        if (CanReadNow(index))
        {
            int code = ReadNow(endpointId, buffer.Span, out int length, out uint needed, TimeSpan.Zero);
            if (code == (int)Result.Ok) return new ValueTask<int>(length);
            if (code != (int)Result.Timeout)
                return new ValueTask<int>(
                    Task.FromException<int>(ReadFailure(code, endpointId, buffer.Length, needed, "ReadAsync")));
        }
        var waiter = new AsyncReader.MemoryWaiter(buffer);
        Submit(index, waiter, cancellationToken);
        return new ValueTask<int>(waiter.Source.Task);
    }

    /// <summary>
    /// The endpoint's messages, each as a new array, in order, until the
    /// endpoint is stopped and its queue is empty or the client is disposed
    /// (the enumeration then ends), or <paramref name="cancellationToken"/> is cancelled
    /// (<see cref="OperationCanceledException"/>; no message is lost, the next
    /// read returns the next one). Reads as <see cref="ReadAsync(uint, CancellationToken)"/>:
    /// <code>
    /// await foreach (byte[] message in client.ReadAllAsync(1, token)) Handle(message);
    /// </code>
    /// </summary>
    /// <exception cref="ObjectDisposedException">The client is disposed (when ReadAllAsync is called).</exception>
    /// <exception cref="OvraException"><see cref="Result.WrongDeliveryMode"/> with OnMessage, or <see cref="Result.InvalidArgument"/> for an unknown endpoint (when ReadAllAsync is called).</exception>
    public IAsyncEnumerable<byte[]> ReadAllAsync(uint endpointId, CancellationToken cancellationToken = default)
    {
        return new MessageStream(this, AsyncIndex(endpointId), cancellationToken);
    }

    internal uint EndpointIdAt(int index)
    {
        return endpointIds[index];
    }

    // ReadAllAsync's move without waiting: Ok with the message, Stopped at the
    // end (the endpoint stopped and drained, or the client disposed), Timeout
    // when the move must wait (for a message, or for pending reads); a
    // failure throws, as ReadAsync's would.
    internal int TryReadArrayNow(int index, out byte[]? message)
    {
        message = null;
        if (Volatile.Read(ref disposed) != 0) return (int)Result.Stopped;
        if (!CanReadNow(index)) return (int)Result.Timeout;
        // Idle: no message kept by the reader, so the batch holds the next one.
        if (batches != null && batches[index].TryTakeArray(out message)) return (int)Result.Ok;
        byte[] scratch = readScratch ??= new byte[MaxPayloadBytes];
        int code = ReadNow(endpointIds[index], scratch, out int length, out uint needed, TimeSpan.Zero);
        if (code == (int)Result.Ok) message = scratch.AsSpan(0, length).ToArray();
        else if (code != (int)Result.Timeout && code != (int)Result.Stopped)
            throw ReadFailure(code, endpointIds[index], MaxPayloadBytes, needed, "ReadAllAsync");
        return code;
    }

    // The endpoint's index for a ReadAsync, or the exception that refuses it.
    private int AsyncIndex(uint endpointId)
    {
        ThrowIfDisposed();
        if (callbacks.OnMessage != null)
            throw new OvraException(Result.WrongDeliveryMode, "ReadAsync: this client delivers by OnMessage");
        int index = Array.IndexOf(endpointIds, endpointId);
        if (index < 0) throw new OvraException(Result.InvalidArgument, "ReadAsync: no endpoint " + endpointId);
        return index;
    }

    // A read may take a waiting message itself: no read of the endpoint is
    // pending or under way on its reader thread.
    private bool CanReadNow(int index)
    {
        AsyncReader? reader = Volatile.Read(ref readers[index]);
        return reader == null || reader.Idle;
    }

    private void Submit(int index, AsyncReader.Waiter waiter, CancellationToken token)
    {
        AsyncReader? reader = Volatile.Read(ref readers[index]);
        if (reader == null)
        {
            lock (readersLock)
            {
                reader = readers[index];
                if (reader == null)
                {
                    reader = new AsyncReader(handle, batches?[index], endpointIds[index]);
                    Volatile.Write(ref readers[index], reader);
                    anyReader = true;
                }
            }
        }
        reader.Add(waiter, token);
        // A Dispose that ran meanwhile has closed the readers it saw.
        if (Volatile.Read(ref disposed) != 0) reader.Close();
    }

    /// <summary>The ReadAsync readers' threads now inside their read (the library's, or a batch's) (for the tests).</summary>
    internal int ReadersInLibrary
    {
        get
        {
            int count = 0;
            foreach (AsyncReader? reader in readers)
                if (reader != null) count += reader.InLibrary;
            return count;
        }
    }

    /// <summary>The fillers now inside the library (for the tests).</summary>
    internal int FillersInLibrary
    {
        get
        {
            int count = 0;
            if (batches != null)
                foreach (Batch batch in batches) count += batch.InLibrary;
            return count;
        }
    }

    private AsyncReader? ReaderOf(uint endpointId)
    {
        int index = Array.IndexOf(endpointIds, endpointId);
        return index < 0 ? null : Volatile.Read(ref readers[index]);
    }

    private static Exception ReadFailure(int code, uint endpointId, int size, uint needed, string call)
    {
        switch ((Result)code)
        {
        case Result.Stopped:
            return new OvraStoppedException(endpointId);
        case Result.BufferTooSmall:
            return new OvraException(Result.BufferTooSmall, call + ": the buffer has " + size +
                                                                " bytes and the next message " + needed +
                                                                "; the message stays first");
        case Result.WrongDeliveryMode:
            return new OvraException(Result.WrongDeliveryMode, call + ": this client delivers by OnMessage");
        case Result.InvalidArgument:
            return new OvraException(Result.InvalidArgument, call + ": no endpoint " + endpointId);
        default:
            return new OvraException((Result)code, call);
        }
    }

    private static uint Milliseconds(TimeSpan timeout)
    {
        if (timeout == Timeout.InfiniteTimeSpan) return WaitForever;
        if (timeout < TimeSpan.Zero)
            throw new ArgumentOutOfRangeException(nameof(timeout), timeout, "a timeout is not negative (or infinite)");
        // Rounded up, so that a short positive limit still waits.
        long milliseconds = (timeout.Ticks + TimeSpan.TicksPerMillisecond - 1) / TimeSpan.TicksPerMillisecond;
        if (milliseconds >= WaitForever)
            throw new ArgumentOutOfRangeException(nameof(timeout), timeout, "a timeout is below 2^32 - 1 ms");
        return (uint)milliseconds;
    }

    /// <summary>
    /// A copy of one endpoint's statistics, taken without a lock.
    /// MessagesDelivered counts the messages the host has had (a read that
    /// returned it, an OnMessage call that returned or threw): it never
    /// goes down and never runs ahead of them. Messages that the binding's
    /// batches or relay hold count as queued (QueueDepthMessages).
    /// </summary>
    /// <exception cref="ObjectDisposedException">The client is disposed.</exception>
    /// <exception cref="OvraException"><see cref="Result.InvalidArgument"/> for an unknown endpoint.</exception>
    public ClientStats GetStats(uint endpointId)
    {
        ThrowIfDisposed();
        bool added = false;
        try
        {
            // The relay and the batches live as long as the handle: a Dispose meanwhile waits for this.
            try
            {
                handle.DangerousAddRef(ref added);
            }
            catch (ObjectDisposedException)
            {
                throw new ObjectDisposedException(typeof(Client).FullName);
            }
            return Stats(endpointId);
        }
        finally
        {
            if (added) handle.DangerousRelease();
        }
    }

    // Called between the library's figures and the binding's (for the tests:
    // a Dispose there must not free what the rest reads).
    internal static Action? StatsSeam;

    private ClientStats Stats(uint endpointId)
    {
        var record = new StatsRecord();
        record.StructSize = (uint)Marshal.SizeOf<StatsRecord>();
        int code = NativeMethods.ovra_client_get_stats(handle, endpointId, ref record);
        if (code == (int)Result.InvalidArgument)
            throw new OvraException(Result.InvalidArgument, "GetStats: no endpoint " + endpointId);
        Check(code, "GetStats");
        StatsSeam?.Invoke();
        // The library counts a message as delivered once a batch or the relay
        // has it; the host has had only those that a read or OnMessage took,
        // which the binding counts itself. The rest are queued; those a start
        // threw away, or the relay dropped while it closed, are dropped.
        Batch? batch = BatchOf(endpointId);
        if (relay != null)
        {
            relay.Counts(endpointId, out ulong delivered, out ulong held, out ulong lost);
            record.MessagesDelivered = delivered;
            record.MessagesDropped += lost;
            record.QueueDepthMessages += held;
        }
        else if (batch != null)
        {
            ulong held = (ulong)batch.Held;
            ulong discarded = (ulong)batch.Discarded;
            record.MessagesDelivered = (ulong)batch.HandedOut;
            record.MessagesDropped += discarded;
            record.QueueDepthMessages += held;
        }
        return new ClientStats(ref record, callbacks.ErrorsOf(record.ClientId));
    }

    /// <summary>The client's last-error text ("" when there is none).</summary>
    /// <exception cref="ObjectDisposedException">The client is disposed.</exception>
    public string LastError
    {
        get
        {
            ThrowIfDisposed();
            return callbacks.LastError();
        }
    }

    private void ThrowIfDisposed()
    {
        if (Volatile.Read(ref disposed) != 0) throw new ObjectDisposedException(typeof(Client).FullName);
    }

    private static void Check(int code, string call)
    {
        if (code != 0) throw new OvraException((Result)code, call);
    }

    private IntPtr Hold(Delegate callback)
    {
        handle.Keep(callback);
        return Marshal.GetFunctionPointerForDelegate(callback);
    }
}
