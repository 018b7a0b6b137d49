namespace Ovra.TcpClient;

/// <summary>
/// One endpoint's batches: messages taken from the library with one call
/// of the batch helper and handed out one per read, in order. Two batches
/// at most per endpoint: the current one, which reads hand out, and the
/// spare, which the endpoint's filler thread fills from the library
/// meanwhile; a read that finds the current one empty swaps in a full
/// spare. So up to 2 x <see cref="MaxMessages"/> messages (2 x
/// <see cref="Bytes"/>) sit outside the library's queue; its full policy
/// still decides what is dropped. The filler is the only thread that
/// reads this endpoint from the library: it is started by the first read
/// that finds nothing, waits in the library for at most
/// <see cref="SliceMs"/> at a time and only while the spare is empty and
/// a read wants data (a read waiting, or a swap just emptied the spare),
/// parks outside the library otherwise, and ends when the endpoint
/// reports stopped, when the client is closed, or after
/// <see cref="IdleMs"/> without demand (the next read starts another).
/// The current batch's lock (<see cref="Enter"/>, <see cref="Exit"/>) is a
/// flag taken with one compare-and-swap (a Monitor costs several times
/// more under Mono, per message); contenders sleep on a Monitor and are
/// woken by the holder's Exit.
/// </summary>
internal sealed class Batch
{
    internal const int MaxMessages = 1024;
    internal const int Bytes = 128 * 1024;
    // The longest library wait of the filler.
    internal const uint SliceMs = 50;
    // A parked filler ends after this long without demand.
    private const int IdleMs = 1000;

    // The handle, not the client: the filler thread must not keep an undisposed client alive.
    private readonly ClientHandle handle;
    private readonly uint endpointId;
    private readonly IntPtr read;
    // The lock: 1 while a thread holds it, 0 when it is free; set by
    // Enter's compare-and-swap, cleared by Exit.
    private int busy;
    // Threads waiting in EnterSlowly for the lock: changed under sleep,
    // read by Exit to decide whether to pulse sleep. Exit's release is a
    // plain store, which the processor may order after that read, so a
    // pulse can be missed: a sleeper therefore wakes by itself every
    // WakeMs and tries again.
    private int sleepers;
    private const int WakeMs = 1;
    private readonly object sleep = new object();
    // Guarded by the lock (busy).
    private byte[] buffer = Array.Empty<byte>();  // the current batch, made at the first swap
    private uint[] ends = Array.Empty<uint>();
    private int next;       // the next message to hand out
    private int count;      // messages in buffer
    // The spare batch: owned by the filler while spareFull is 0 (it fills
    // spareBuffer, spareEnds and spareCount, then sets spareFull to 1
    // with a full fence), by the holder of the lock while it is 1 (a swap
    // exchanges the arrays with the current ones and sets it back to 0).
    // Start, holding the lock and fillLock, empties it.
    private byte[] spareBuffer = Array.Empty<byte>();
    private uint[] spareEnds = Array.Empty<uint>();
    private int spareCount;
    private int spareFull;
    // count - next and the spare's count (written by whoever changes
    // them), and the messages a start threw away (written under the lock
    // and fillLock): read without a lock by GetStats (Held, Discarded).
    private int held;
    private int spareHeld;
    private long discarded;
    // The messages that reads have taken out of the batches: written under
    // the lock, read without it by GetStats as the endpoint's delivered count
    // (the library counts a message as delivered once a batch holds it).
    private long handedOut;
    // fillLock: held by the filler around each library call and the
    // publication of its result, and by Start, so that no batch holds
    // messages of two runs.
    private readonly object fillLock = new object();
    // gate: the Monitor on which the filler parks and readers wait for it.
    // demand: set to 1 (with a full fence) by a read that wants data or a
    // swap, cleared by the filler before each library call. waiters:
    // readers waiting on gate (Interlocked). parked: 1 while the filler
    // waits on gate (Interlocked, by the filler).
    private readonly object gate = new object();
    private int demand;
    private int waiters;
    private int parked;
    // Guarded by gate: whether a filler runs, and its thread (joined by
    // Close). Want also reads running without gate, as a hint: when it
    // sees false it takes gate and looks again.
    private volatile bool running;
    private Thread? filler;
    // The filler's last result other than Ok and Timeout (Stopped or a
    // failure), 0 when none: set by the filler under fillLock with the
    // spare empty, cleared by Start. closed: set once by Close.
    private volatile int endCode;
    private volatile bool closed;
    // 1 while the filler is inside the library (for the tests).
    private int inLibrary;

    internal Batch(ClientHandle handle, uint endpointId, IntPtr read)
    {
        this.handle = handle;
        this.endpointId = endpointId;
        this.read = read;
    }

    internal int Held
    {
        // held first: a swap clears spareHeld before it sets held, so
        // the sum never counts a batch twice.
        get { return Volatile.Read(ref held) + Volatile.Read(ref spareHeld); }
    }

    internal long HandedOut
    {
        get { return Volatile.Read(ref handedOut); }
    }

    /// <summary>The filler thread now running, if any (for the tests).</summary>
    internal Thread? Filler
    {
        get
        {
            lock (gate) return filler;
        }
    }

    internal int SpareHeld
    {
        get { return Volatile.Read(ref spareHeld); }
    }

    internal long Discarded
    {
        get { return Interlocked.Read(ref discarded); }
    }

    internal int InLibrary
    {
        get { return Volatile.Read(ref inLibrary); }
    }

    /// <summary>Takes the lock, waiting up to timeoutMs (WaitForever: without a limit); false when it ran out.</summary>
    internal bool Enter(uint timeoutMs)
    {
        return Interlocked.CompareExchange(ref busy, 1, 0) == 0 || EnterSlowly(timeoutMs);
    }

    private bool EnterSlowly(uint timeoutMs)
    {
        if (timeoutMs == 0) return false;
        bool forever = timeoutMs == Client.WaitForever;
        long deadline = forever ? 0 : Stopwatch.GetTimestamp() + (long)timeoutMs * Stopwatch.Frequency / 1000;
        lock (sleep)
        {
            // Counted before the swap: an Exit after a failed swap sees the sleeper and pulses.
            Interlocked.Increment(ref sleepers);
            try
            {
                while (Interlocked.CompareExchange(ref busy, 1, 0) != 0)
                {
                    uint left = forever ? Client.WaitForever : Left(deadline);
                    if (left == 0) return false;
                    Monitor.Wait(sleep, (int)Math.Min(left, WakeMs));
                }
                return true;
            }
            finally
            {
                Interlocked.Decrement(ref sleepers);
            }
        }
    }

    /// <summary>Releases the lock and wakes the threads waiting for it.</summary>
    internal void Exit()
    {
        Volatile.Write(ref busy, 0);
        if (Volatile.Read(ref sleepers) != 0) Wake();
    }

    private void Wake()
    {
        lock (sleep) Monitor.PulseAll(sleep);
    }

    /// <summary>
    /// Start's part, before the library starts: takes fillLock (the
    /// caller holds the lock), so that no filler is in the library.
    /// </summary>
    internal void PauseFiller()
    {
        Monitor.Enter(fillLock);
    }

    /// <summary>
    /// Start's part, after the library started or failed to: throws away
    /// what both batches hold, counted as dropped, when it started, and
    /// releases fillLock (the caller holds the lock).
    /// </summary>
    internal void ResumeFiller(bool started)
    {
        if (started)
        {
            long thrown = count - next + (Volatile.Read(ref spareFull) != 0 ? spareCount : 0);
            Interlocked.Add(ref discarded, thrown);
            next = count = 0;
            spareCount = 0;
            Volatile.Write(ref spareHeld, 0);
            Volatile.Write(ref held, 0);
            Interlocked.Exchange(ref spareFull, 0);
            endCode = 0;
        }
        Monitor.Exit(fillLock);
    }

    /// <summary>Ends the filler and waits for it (after the client stopped; before it is destroyed).</summary>
    internal void Close()
    {
        Thread? thread;
        lock (gate)
        {
            closed = true;
            Monitor.PulseAll(gate);
            thread = filler;
        }
        if (thread != null && thread != Thread.CurrentThread) thread.Join();
    }

    // Under the lock, with the current batch empty and the spare full.
    private void Swap()
    {
        byte[] b = buffer;
        uint[] e = ends;
        buffer = spareBuffer;
        ends = spareEnds;
        if (b.Length == 0)
        {
            // The first swap: the other batch's arrays are made now.
            b = new byte[Bytes];
            e = new uint[MaxMessages];
        }
        spareBuffer = b;
        spareEnds = e;
        count = spareCount;
        next = 0;
        Volatile.Write(ref spareHeld, 0);
        Volatile.Write(ref held, count);
        // Last: the filler may fill the spare from here on.
        Interlocked.Exchange(ref spareFull, 0);
    }

    // After a swap, outside the lock: the spare is empty again, so the
    // filler takes what is queued meanwhile.
    private void Refill()
    {
        Interlocked.Exchange(ref demand, 1);
        if (Volatile.Read(ref parked) != 0)
            lock (gate) Monitor.PulseAll(gate);
    }

    /// <summary>
    /// The next message into target when a batch holds one that fits and
    /// the lock is free at once: the path of most reads, without a clock
    /// or a wait. False otherwise (nothing taken).
    /// </summary>
    internal unsafe bool TryTake(Span<byte> target, out int length)
    {
        length = 0;
        if (Interlocked.CompareExchange(ref busy, 1, 0) != 0) return false;
        // All in one method, without try/finally (nothing here throws):
        // each call and Span copy costs under Mono.
        bool taken = false;
        bool swapped = false;
        int n = next;
        if (n >= count && Volatile.Read(ref spareFull) != 0)
        {
            Swap();
            swapped = true;
            n = 0;
        }
        if (n < count)
        {
            uint[] bounds = ends;
            int begin = n == 0 ? 0 : (int)bounds[n - 1];
            int size = (int)bounds[n] - begin;
            if (size <= target.Length)
            {
                fixed (byte* to = &MemoryMarshal.GetReference(target))
                fixed (byte* start = buffer)
                {
                    byte* from = start + begin;
                    if (size > 128)
                    {
                        Buffer.MemoryCopy(from, to, size, size);
                    }
                    else
                    {
                        int i = 0;
                        for (; i + 8 <= size; i += 8) *(long*)(to + i) = *(long*)(from + i);
                        for (; i < size; ++i) to[i] = from[i];
                    }
                }
                length = size;
                next = n + 1;
                Volatile.Write(ref held, count - n - 1);
                Volatile.Write(ref handedOut, handedOut + 1);
                taken = true;
            }
        }
        Volatile.Write(ref busy, 0);
        if (Volatile.Read(ref sleepers) != 0) Wake();
        if (swapped) Refill();
        return taken;
    }

    /// <summary>
    /// The next message as a new array when a batch holds one and the lock
    /// is free at once (ReadAllAsync's path); false otherwise (nothing taken).
    /// </summary>
    internal bool TryTakeArray(out byte[]? message)
    {
        message = null;
        if (Interlocked.CompareExchange(ref busy, 1, 0) != 0) return false;
        bool swapped = false;
        try
        {
            int n = next;
            if (n >= count && Volatile.Read(ref spareFull) != 0)
            {
                Swap();
                swapped = true;
                n = 0;
            }
            if (n >= count) return false;
            int begin = n == 0 ? 0 : (int)ends[n - 1];
            int size = (int)ends[n] - begin;
            var copy = new byte[size];
            Buffer.BlockCopy(buffer, begin, copy, 0, size);
            message = copy;
            next = n + 1;
            Volatile.Write(ref held, count - n - 1);
            Volatile.Write(ref handedOut, handedOut + 1);
            return true;
        }
        finally
        {
            Volatile.Write(ref busy, 0);
            if (Volatile.Read(ref sleepers) != 0) Wake();
            if (swapped) Refill();
        }
    }

    /// <summary>
    /// The next message into target: Ok with length set, Timeout when none
    /// came within timeoutMs (the wait for the lock included), or the
    /// library's result (BufferTooSmall with needed set: the message stays
    /// first; Stopped once both batches and the queue are empty).
    /// </summary>
    internal int Read(Span<byte> target, out int length, out uint needed, uint timeoutMs)
    {
        length = 0;
        needed = 0;
        bool forever = timeoutMs == Client.WaitForever;
        long deadline = forever ? 0 : Stopwatch.GetTimestamp() + (long)timeoutMs * Stopwatch.Frequency / 1000;
        while (true)
        {
            uint left = forever ? Client.WaitForever : Left(deadline);
            if (!Enter(left)) return (int)Result.Timeout;
            bool swapped = false;
            bool filled = false;
            int code = 0;
            try
            {
                if (next >= count && Volatile.Read(ref spareFull) != 0)
                {
                    Swap();
                    swapped = true;
                }
                if (next < count) return Take(target, out length, out needed);
                code = endCode;
                if (code != 0) return code;
                if (!closed)
                {
                    code = FillNow();
                    // The filler takes the next batch meanwhile.
                    filled = code == (int)Result.Ok;
                    if (filled) return Take(target, out length, out needed);
                    if (code != (int)Result.Timeout) return code;
                }
            }
            finally
            {
                Exit();
                if (swapped) Refill();
                if (filled) Want();
            }
            if (closed) return (int)Result.Stopped;
            if (!forever) left = Left(deadline);
            Want();
            if (left == 0) return (int)Result.Timeout;
            Interlocked.Increment(ref waiters);
            for (int i = 0; i < SpinRounds && !SpareReady(); ++i) Thread.SpinWait(20);
            Interlocked.Decrement(ref waiters);
            if (SpareReady()) continue;
            lock (gate)
            {
                Interlocked.Increment(ref waiters);
                try
                {
                    if (Volatile.Read(ref spareFull) == 0 && endCode == 0 && !closed)
                        Monitor.Wait(gate, (int)Math.Min(left, SliceMs));
                }
                finally
                {
                    Interlocked.Decrement(ref waiters);
                }
            }
        }
    }

    // Under the lock, with both batches empty: takes what the library has
    // queued into the current batch on this thread, without waiting, when no
    // filler runs or it is parked, and it is not in the library (fillLock is
    // free; it reads the library only under fillLock, and its spare is
    // empty, so these are the oldest messages). So a read finds a queued message at once, not one filler
    // hand-over later. Timeout when it could not or nothing was queued; a
    // stop or failure is kept for the reads that follow, as the filler does.
    private int FillNow()
    {
        // A filler that runs and is not parked is about to fill the spare: it goes on.
        if (Volatile.Read(ref spareFull) != 0 || (running && Volatile.Read(ref parked) == 0) ||
            !Monitor.TryEnter(fillLock))
            return (int)Result.Timeout;
        try
        {
            if (Volatile.Read(ref spareFull) != 0 || endCode != 0) return (int)Result.Timeout;
            if (buffer.Length == 0)
            {
                buffer = new byte[Bytes];
                ends = new uint[MaxMessages];
            }
            int code;
            uint taken;
            try
            {
                code = NativeMethods.ovra_read_batch(read, handle, endpointId, buffer, (uint)Bytes, ends, MaxMessages,
                                                     out taken, 0);
            }
            catch (Exception)
            {
                return (int)Result.Timeout;  // the handle is gone: the filler reports the end
            }
            if (code == (int)Result.Ok)
            {
                count = (int)taken;
                next = 0;
                Volatile.Write(ref held, count);
            }
            else if (code != (int)Result.Timeout)
            {
                endCode = code;
            }
            return code;
        }
        finally
        {
            Monitor.Exit(fillLock);
        }
    }

    // A read wants data: the filler runs (started if need be) and is woken.
    private void Want()
    {
        Interlocked.Exchange(ref demand, 1);
        if (Volatile.Read(ref parked) == 0 && running) return;
        lock (gate)
        {
            if (!running && !closed)
            {
                running = true;
                if (spareBuffer.Length == 0)
                {
                    spareBuffer = new byte[Bytes];
                    spareEnds = new uint[MaxMessages];
                }
                filler = new Thread(Fill);
                filler.IsBackground = true;
                filler.Name = "Ovra.TcpClient filler " + endpointId;
                filler.Start();
            }
            Monitor.PulseAll(gate);
        }
    }

    // The filler, and a read that waits for it, spin up to SpinRounds
    // rounds of Thread.SpinWait(20) (about 65 us under Mono 6.8 here) before they
    // sleep on gate: a batch goes from one thread to the other in far
    // less time than a Monitor wake-up takes under Mono, and waking the
    // other side for every batch halved the rates.
    private const int SpinRounds = 100;

    private bool FillerWanted()
    {
        return closed || (Volatile.Read(ref spareFull) == 0 &&
                          (Volatile.Read(ref demand) != 0 || Volatile.Read(ref waiters) != 0));
    }

    private bool SpareReady()
    {
        return Volatile.Read(ref spareFull) != 0 || endCode != 0 || closed;
    }

    // The filler thread.
    private void Fill()
    {
        while (true)
        {
            for (int i = 0; i < SpinRounds && !FillerWanted(); ++i) Thread.SpinWait(20);
            lock (gate)
            {
                Interlocked.Exchange(ref parked, 1);
                long idleSince = Stopwatch.GetTimestamp();
                while (!closed && (Volatile.Read(ref spareFull) != 0 ||
                                   (Volatile.Read(ref demand) == 0 && Volatile.Read(ref waiters) == 0)))
                {
                    if (Volatile.Read(ref spareFull) == 0 &&
                        Stopwatch.GetTimestamp() - idleSince > (long)IdleMs * Stopwatch.Frequency / 1000)
                    {
                        Interlocked.Exchange(ref parked, 0);
                        running = false;
                        filler = null;
                        return;
                    }
                    Monitor.Wait(gate, (int)SliceMs);
                }
                Interlocked.Exchange(ref parked, 0);
                if (closed)
                {
                    running = false;
                    return;
                }
            }
            int code;
            lock (fillLock)
            {
                if (closed || Volatile.Read(ref spareFull) != 0) continue;
                Interlocked.Exchange(ref demand, 0);
                uint taken;
                Interlocked.Exchange(ref inLibrary, 1);
                try
                {
                    code = NativeMethods.ovra_read_batch(read, handle, endpointId, spareBuffer,
                                                            (uint)Bytes, spareEnds, MaxMessages, out taken,
                                                            SliceMs);
                }
                catch (Exception)
                {
                    // The handle is gone (the client was destroyed): nothing more to read.
                    code = (int)Result.Stopped;
                    taken = 0;
                }
                finally
                {
                    Interlocked.Exchange(ref inLibrary, 0);
                }
                if (code == (int)Result.Ok)
                {
                    spareCount = (int)taken;
                    Volatile.Write(ref spareHeld, (int)taken);
                    Interlocked.Exchange(ref spareFull, 1);
                }
                else if (code != (int)Result.Timeout)
                {
                    endCode = code;
                }
            }
            lock (gate)
            {
                Monitor.PulseAll(gate);
                // Start clears endCode under fillLock: a filler that saw it
                // cleared meanwhile goes on for the new run.
                if (code != (int)Result.Ok && code != (int)Result.Timeout && endCode != 0)
                {
                    running = false;
                    filler = null;
                    return;
                }
            }
        }
    }

    private static uint Left(long deadline)
    {
        long ticks = deadline - Stopwatch.GetTimestamp();
        if (ticks <= 0) return 0;
        return (uint)Math.Min((ticks * 1000 + Stopwatch.Frequency - 1) / Stopwatch.Frequency, int.MaxValue);
    }

    // Mono's Span.CopyTo costs more than the rest of a read: small
    // messages go by words, the rest by Buffer.MemoryCopy.
    private static unsafe void Copy(byte[] source, int begin, Span<byte> target, int size)
    {
        if (size == 0) return;
        fixed (byte* to = &MemoryMarshal.GetReference(target))
        fixed (byte* from = &source[begin])
        {
            if (size > 128)
            {
                Buffer.MemoryCopy(from, to, target.Length, size);
                return;
            }
            int i = 0;
            for (; i + 8 <= size; i += 8) *(long*)(to + i) = *(long*)(from + i);
            for (; i < size; ++i) to[i] = from[i];
        }
    }

    // Under the lock, next < count.
    private int Take(Span<byte> target, out int length, out uint needed)
    {
        int begin = next == 0 ? 0 : (int)ends[next - 1];
        int size = (int)ends[next] - begin;
        if (size > target.Length)
        {
            length = 0;
            needed = (uint)size;
            return (int)Result.BufferTooSmall;
        }
        Copy(buffer, begin, target, size);
        length = size;
        needed = 0;
        ++next;
        Volatile.Write(ref held, count - next);
        Volatile.Write(ref handedOut, handedOut + 1);
        return (int)Result.Ok;
    }
}
