namespace Ovra.TcpClient;

/// <summary>
/// The message relay of a client with OnMessage (ovra_relay.c in the
/// batch helper): the library calls the relay's native on_message, which
/// copies each message into a per-endpoint ring of records, and one
/// reader thread per endpoint calls OnMessage on the records in place,
/// so that no message costs a call from native into managed code. The
/// readers run from Start until the Stop that ends the run (Stop joins
/// them once the library has stopped); up to <see cref="CapacityMessages"/>
/// messages (<see cref="CapacityBytes"/>) per endpoint wait in the relay,
/// beyond the library's queue, and a full relay holds the library's
/// dispatcher back, so its full policy still decides what is dropped.
/// </summary>
internal sealed class Relay
{
    internal const uint CapacityBytes = 128 * 1024;
    internal const uint CapacityMessages = 1024;
    // The longest wait of an idle reader in native code.
    private const uint SliceMs = 50;
    private const uint Wrap = 0xFFFFFFFF;
    // An idle reader spins this many rounds of Thread.SpinWait(20) (about
    // 32 us under Mono 6.8 here) before it sleeps: at high rates the next
    // record comes far sooner than a wake-up would, and a sleeping reader
    // costs the producer a wake-up per record. Short, so that a
    // trickle of messages does not keep a core spinning.
    private const int SpinRounds = 50;
    // A reader that finds fewer than LagBytes ready waits up to LagRounds
    // rounds of Thread.SpinWait(LagSpin) (about 1.3 us each, 10 us in
    // all) for more while the producer is writing, and one round once it
    // pauses (see Read). Fewer, longer rounds look at the producer's
    // position less often: 32 rounds of 0.3 us gave 0.5 to 0.8 of the C
    // callback rate at 16 bytes where these give 0.9.
    private const int LagBytes = 4096;
    private const int LagRounds = 8;
    private const int LagSpin = 40;

    private readonly Callbacks callbacks;
    private readonly MessageHandler onMessage;
    private readonly uint[] endpointIds;
    private readonly NativeMethods.RelayView[] views;
    // The native relay: made by Make, freed by the ClientHandle after the
    // client is destroyed and the readers are joined.
    internal readonly IntPtr Native;
    // The reader threads of the current run, null between runs: written
    // by Open and Close, which the client calls under its run lock (or,
    // for the last Close, after the destroy); read by OnReader anywhere.
    private volatile Thread[]? threads;
    // Set by Close to end the run's readers; cleared by Open before they start.
    private volatile bool stopping;
    // The messages that starts threw away, per endpoint index (Interlocked).
    private readonly long[] discarded;
    // The OnMessage calls that have returned (or thrown), at Stride x the
    // endpoint index (a cache line each): written by that endpoint's reader
    // alone, read by GetStats as the endpoint's delivered count. The relay's
    // own handled count also moves when a start discards records.
    private const int Stride = 16;
    private readonly long[] handedOut;

    private Relay(Callbacks callbacks, MessageHandler onMessage, uint[] endpointIds, IntPtr native,
                  NativeMethods.RelayView[] views)
    {
        this.callbacks = callbacks;
        this.onMessage = onMessage;
        this.endpointIds = endpointIds;
        Native = native;
        this.views = views;
        discarded = new long[endpointIds.Length];
        handedOut = new long[endpointIds.Length * Stride];
    }

    /// <summary>A relay for these endpoints, or null without the helper (the library then calls OnMessage itself).</summary>
    internal static Relay? Make(Callbacks callbacks, MessageHandler onMessage, uint[] endpointIds)
    {
        if (Batching.Disabled || Batching.ReadFunction == IntPtr.Zero) return null;
        IntPtr native;
        try
        {
            native = NativeMethods.ovra_relay_create((uint)endpointIds.Length, endpointIds, CapacityBytes,
                                                     CapacityMessages);
        }
        catch (Exception error) when (error is EntryPointNotFoundException || error is DllNotFoundException)
        {
            return null;  // an older helper
        }
        if (native == IntPtr.Zero) return null;
        var views = new NativeMethods.RelayView[endpointIds.Length];
        for (uint i = 0; i < endpointIds.Length; ++i)
        {
            if (NativeMethods.ovra_relay_get_view(native, i, out views[i]) == 0)
            {
                NativeMethods.ovra_relay_destroy(native);
                return null;
            }
        }
        return new Relay(callbacks, onMessage, endpointIds, native, views);
    }

    internal static IntPtr Callback
    {
        get { return NativeMethods.ovra_relay_message_callback(); }
    }

    /// <summary>True on one of the relay's reader threads (OnMessage runs there).</summary>
    internal bool OnReader
    {
        get
        {
            Thread[]? current = threads;
            if (current == null) return false;
            foreach (Thread thread in current)
                if (thread == Thread.CurrentThread) return true;
            return false;
        }
    }

    /// <summary>The reader threads of the current run, null between runs (for the tests).</summary>
    internal Thread[]? Threads
    {
        get { return threads; }
    }

    internal bool Running
    {
        get { return threads != null; }
    }

    /// <summary>
    /// Before the library starts: throws away what the last run left
    /// (counted as dropped, as the library counts its queue's leftovers),
    /// opens the relay and starts the readers.
    /// </summary>
    internal void Open()
    {
        for (uint i = 0; i < endpointIds.Length; ++i)
            Interlocked.Add(ref discarded[i], (long)NativeMethods.ovra_relay_discard(Native, i));
        stopping = false;
        NativeMethods.ovra_relay_set_closed(Native, 0);
        var started = new Thread[endpointIds.Length];
        try
        {
            for (int i = 0; i < started.Length; ++i)
            {
                int index = i;
                started[i] = new Thread(() => Read(index));
                started[i].IsBackground = true;
                started[i].Name = "Ovra.TcpClient OnMessage " + endpointIds[i];
                started[i].Start();
            }
        }
        finally
        {
            threads = started;
        }
    }

    /// <summary>
    /// After the library stopped (or failed to start): ends the readers
    /// after the message each is handing over and joins them. What the
    /// relay still holds stays there until the next start.
    /// </summary>
    internal void Close()
    {
        Thread[]? current = threads;
        if (current == null) return;
        stopping = true;
        NativeMethods.ovra_relay_set_closed(Native, 1);
        foreach (Thread thread in current)
            if (thread != null && thread.IsAlive && thread != Thread.CurrentThread) thread.Join();
        threads = null;
    }

    /// <summary>
    /// OnMessage calls that have returned, messages in the relay not yet
    /// handed to OnMessage, and those it has dropped or a start threw away.
    /// </summary>
    internal void Counts(uint endpointId, out ulong delivered, out ulong held, out ulong lost)
    {
        delivered = 0;
        held = 0;
        lost = 0;
        int index = Array.IndexOf(endpointIds, endpointId);
        if (index < 0) return;
        delivered = (ulong)Volatile.Read(ref handedOut[index * Stride]);
        ulong dropped;
        if (NativeMethods.ovra_relay_counts(Native, (uint)index, out held, out dropped) == 0) return;
        lost = dropped + (ulong)Interlocked.Read(ref discarded[index]);
    }

    // A reader: the only consumer of its endpoint's records.
    private unsafe void Read(int index)
    {
        NativeMethods.RelayView view = views[index];
        byte* records = (byte*)view.Records;
        long* write = (long*)view.WritePosition;
        long* read = (long*)view.ReadPosition;
        long* handled = (long*)view.Handled;
        long* relayed = (long*)view.Relayed;
        int* producerWaiting = (int*)view.ProducerWaiting;
        long mask = view.CapacityBytes - 1;
        long halfBytes = view.CapacityBytes / 2;
        long halfMessages = view.CapacityMessages / 2;
        uint endpointId = endpointIds[index];
        long position = Volatile.Read(ref *read);
        long count = Volatile.Read(ref *handled);
        long given = Volatile.Read(ref handedOut[index * Stride]);
        callbacks.AdoptThread();
        while (!stopping)
        {
            long end = Volatile.Read(ref *write);
            if (end == position)
            {
                for (int i = 0; i < SpinRounds && Volatile.Read(ref *write) == position && !stopping; ++i)
                    Thread.SpinWait(20);
                if (Volatile.Read(ref *write) == position && !stopping)
                    NativeMethods.ovra_relay_wait(Native, (uint)index, (ulong)position, SliceMs);
                continue;
            }
            if (end - position < LagBytes)
            {
                // Lets a busy producer get a few cache lines ahead: lines
                // that both sides touch at once travel between the cores
                // for every record. It stops as soon as the producer pauses.
                for (int i = 0; i < LagRounds; ++i)
                {
                    Thread.SpinWait(LagSpin);
                    long later = Volatile.Read(ref *write);
                    bool paused = later == end;
                    end = later;
                    if (paused || end - position >= LagBytes) break;
                }
            }
            while (position != end && !stopping)
            {
                int offset = (int)(position & mask);
                uint length = *(uint*)(records + offset);
                if (length == Wrap)
                {
                    // The next record is at offset 0; its release frees this space too.
                    position += mask + 1 - offset;
                    continue;
                }
                try
                {
                    onMessage(endpointId, new ReadOnlySpan<byte>(records + offset + 4, (int)length));
                }
                catch (Exception)
                {
                    callbacks.CountError(endpointId, true);
                }
                Volatile.Write(ref handedOut[index * Stride], ++given);
                position += (4 + length + 7) & ~7u;
                Volatile.Write(ref *read, position);
                Volatile.Write(ref *handled, ++count);
                // A producer waiting on a full relay is woken once half of it is free.
                if (Volatile.Read(ref *producerWaiting) != 0 &&
                    Volatile.Read(ref *write) - position <= halfBytes &&
                    Volatile.Read(ref *relayed) - count <= halfMessages)
                    NativeMethods.ovra_relay_wake_producer(Native, (uint)index);
            }
            // Caught up: a producer that began to wait meanwhile is woken now.
            Interlocked.MemoryBarrier();
            if (Volatile.Read(ref *producerWaiting) != 0) NativeMethods.ovra_relay_wake_producer(Native, (uint)index);
        }
    }
}
