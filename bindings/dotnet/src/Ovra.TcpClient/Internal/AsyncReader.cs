namespace Ovra.TcpClient;

/// <summary>
/// The pending ReadAsync calls of one endpoint and the thread that serves
/// them (see the top of this file).
/// </summary>
internal sealed class AsyncReader
{
    // A library wait of the reader lasts at most this long, so that a
    // cancelled read leaves the library within it. Written only by the
    // tests, before they make a reader.
    internal static uint SliceMs = 50;

    // The handle and the batch, not the client: the reader thread must not
    // keep an undisposed client alive.
    private readonly ClientHandle handle;
    private readonly Batch? batch;
    private readonly uint endpointId;
    // gate guards waiters, held, heldLength, thread, closing and reading; the
    // reader thread and ReadAsync, TryRead and Close take it.
    private readonly object gate = new object();
    private readonly LinkedList<Waiter> waiters = new LinkedList<Waiter>();
    private byte[] held = new byte[Client.MaxPayloadBytes];
    private int heldLength = -1;  // -1: no message kept
    private Thread? thread;
    private bool closing;
    // True while the reader thread is between deciding to read and handing
    // the result over: a read meanwhile must queue behind it, or it could
    // take a later message first.
    private bool reading;
    // No read pending or under way and no message kept (Idle): recomputed
    // by Settle under gate after each change of those, read without it.
    private volatile bool idle = true;
    // Set under gate while a message is kept: TryRead looks without the lock.
    private volatile bool holding;
    // The reader's calls under way in ovra_client_read (0 or 1); written by the reader.
    private int inLibrary;

    internal AsyncReader(ClientHandle handle, Batch? batch, uint endpointId)
    {
        this.handle = handle;
        this.batch = batch;
        this.endpointId = endpointId;
    }

    internal int InLibrary
    {
        get { return Volatile.Read(ref inLibrary); }
    }

    internal abstract class Waiter
    {
        internal LinkedListNode<Waiter>? Node;                 // written under gate
        internal CancellationTokenRegistration Registration;  // written and read under gate
        // False when the message does not fit (the waiter has failed).
        internal abstract bool Deliver(byte[] data, int length);
        internal abstract void Stopped(uint endpointId);
        internal abstract void Fail(Exception error);
        internal abstract void Cancel(CancellationToken token);
        internal abstract bool IsCompleted { get; }
    }

    // A pending read completing a task of T.
    internal abstract class Waiter<T> : Waiter
    {
        internal readonly TaskCompletionSource<T> Source =
            new TaskCompletionSource<T>(TaskCreationOptions.RunContinuationsAsynchronously);

        internal override void Fail(Exception error)
        {
            Source.TrySetException(error);
        }

        internal override void Cancel(CancellationToken token)
        {
            Source.TrySetCanceled(token);
        }

        internal override bool IsCompleted
        {
            get { return Source.Task.IsCompleted; }
        }
    }

    internal sealed class ArrayWaiter : Waiter<byte[]>
    {
        internal override bool Deliver(byte[] data, int length)
        {
            var copy = new byte[length];
            Buffer.BlockCopy(data, 0, copy, 0, length);
            Source.TrySetResult(copy);
            return true;
        }

        internal override void Stopped(uint endpointId)
        {
            Source.TrySetException(new OvraStoppedException(endpointId));
        }
    }

    internal sealed class MemoryWaiter : Waiter<int>
    {
        private readonly Memory<byte> Buffer;

        internal MemoryWaiter(Memory<byte> buffer)
        {
            Buffer = buffer;
        }

        internal override bool Deliver(byte[] data, int length)
        {
            if (length > Buffer.Length)
            {
                Source.TrySetException(new OvraException(
                    Result.BufferTooSmall, "ReadAsync: the buffer has " + Buffer.Length +
                                               " bytes and the next message " + length + "; the message stays first"));
                return false;
            }
            Span<byte> target = Buffer.Span;
            new ReadOnlySpan<byte>(data, 0, length).CopyTo(target);
            Source.TrySetResult(length);
            return true;
        }

        internal override void Stopped(uint endpointId)
        {
            Source.TrySetException(new OvraStoppedException(endpointId));
        }
    }

    internal void Add(Waiter waiter, CancellationToken token)
    {
        lock (gate)
        {
            if (heldLength >= 0 && waiter.Deliver(held, heldLength))
            {
                heldLength = -1;
                holding = false;
                Settle();
                return;
            }
            if (waiter.IsCompleted) return;  // the kept message did not fit
            waiter.Node = waiters.AddLast(waiter);
            Settle();
            if (thread == null)
            {
                thread = new Thread(Run);
                thread.IsBackground = true;
                thread.Name = "Ovra.TcpClient reader " + endpointId;
                thread.Start();
            }
            Monitor.PulseAll(gate);
        }
        if (!token.CanBeCanceled) return;
        // Outside gate: a token cancelled meanwhile runs the callback here.
        CancellationTokenRegistration registration = token.Register(() => {
            lock (gate)
            {
                if (waiter.Node!.List == null) return;
                waiters.Remove(waiter.Node);
                Settle();
            }
            waiter.Cancel(token);
        });
        bool completed;
        lock (gate)
        {
            completed = waiter.IsCompleted;
            if (!completed) waiter.Registration = registration;
        }
        if (completed) registration.Dispose();
    }

    /// <summary>
    /// True when a read may take the next message itself, at once: no read is
    /// pending, none is under way on the reader thread and none was kept.
    /// </summary>
    internal bool Idle
    {
        get { return idle; }
    }

    // Under gate, after a change of waiters, heldLength, reading or closing.
    private void Settle()
    {
        idle = waiters.Count == 0 && heldLength < 0 && !reading && !closing;
    }

    // The reader's read: through the endpoint's batch, so that every reader
    // of the endpoint takes the messages in order.
    private int NativeRead(byte[] buffer, out uint length)
    {
        if (batch == null)
            return NativeMethods.ovra_client_read(handle, endpointId, ref buffer[0], (uint)buffer.Length, out length,
                                                  SliceMs);
        int code = batch.Read(buffer, out int taken, out uint needed, SliceMs);
        length = code == (int)Result.BufferTooSmall ? needed : (uint)taken;
        return code;
    }

    /// <summary>
    /// The kept message into buffer, if there is one and it fits: false when
    /// there is none, or with needed set when it does not fit (it stays kept).
    /// </summary>
    internal bool TakeHeld(Span<byte> buffer, out int length, out uint needed)
    {
        length = 0;
        needed = 0;
        if (!holding) return false;
        lock (gate)
        {
            if (heldLength < 0) return false;
            if (heldLength > buffer.Length)
            {
                needed = (uint)heldLength;
                return false;
            }
            new ReadOnlySpan<byte>(held, 0, heldLength).CopyTo(buffer);
            length = heldLength;
            heldLength = -1;
            holding = false;
            Settle();
            return true;
        }
    }

    /// <summary>The reader thread, if one was started (for the tests).</summary>
    internal Thread? Thread
    {
        get
        {
            lock (gate) return thread;
        }
    }

    /// <summary>
    /// Ends the reader thread; the client is stopped, so a read still
    /// pending sees the endpoint stopped.
    /// </summary>
    internal void Close()
    {
        var finished = new List<CancellationTokenRegistration>();
        lock (gate)
        {
            closing = true;
            Monitor.PulseAll(gate);
            foreach (Waiter waiter in waiters)
            {
                waiter.Stopped(endpointId);
                finished.Add(waiter.Registration);
            }
            waiters.Clear();
            Settle();
        }
        foreach (CancellationTokenRegistration registration in finished) registration.Dispose();
    }

    private void Run()
    {
        var buffer = new byte[Client.MaxPayloadBytes];
        var finished = new List<CancellationTokenRegistration>();
        while (true)
        {
            lock (gate)
            {
                while (!closing && (waiters.Count == 0 || heldLength >= 0)) Monitor.Wait(gate);
                if (closing) return;
                reading = true;
                Settle();
            }
            int code;
            uint length = 0;
            Exception? failure = null;
            Interlocked.Increment(ref inLibrary);
            try
            {
                code = NativeRead(buffer, out length);
            }
            catch (Exception error)
            {
                // ObjectDisposedException: the handle was closed meanwhile.
                code = (int)Result.InvalidState;
                failure = error;
            }
            finally
            {
                Interlocked.Decrement(ref inLibrary);
            }
            lock (gate)
            {
                reading = false;
                if (code == (int)Result.Timeout)
                {
                    // Looks again: the reads may have gone meanwhile.
                }
                else if (code == (int)Result.Ok)
                {
                    Deliver(ref buffer, (int)length, finished);
                }
                else
                {
                    foreach (Waiter waiter in waiters)
                    {
                        if (code == (int)Result.Stopped)
                            waiter.Stopped(endpointId);
                        else
                            waiter.Fail(failure ?? new OvraException((Result)code, "ReadAsync"));
                        finished.Add(waiter.Registration);
                    }
                    waiters.Clear();
                }
                Settle();
            }
            // Outside gate: a registration's Dispose waits for its callback, which takes gate.
            foreach (CancellationTokenRegistration registration in finished) registration.Dispose();
            finished.Clear();
        }
    }

    // Under gate: to the oldest pending read that it fits, or kept.
    private void Deliver(ref byte[] buffer, int length, List<CancellationTokenRegistration> finished)
    {
        while (waiters.Count > 0)
        {
            Waiter waiter = waiters.First!.Value;
            waiters.RemoveFirst();
            finished.Add(waiter.Registration);
            if (waiter.Deliver(buffer, length)) return;
        }
        byte[] spare = held;
        held = buffer;
        heldLength = length;
        holding = true;
        buffer = spare;
    }
}
