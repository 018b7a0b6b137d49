// The .NET benchmark (a benchmark, not a test): messages per second that a
// .NET host takes through Ovra.TcpClient, by a TryRead loop, by OnMessage,
// by an await ReadAsync loop (into Memory) and by await foreach over
// ReadAllAsync, side by side with the C library's own polling and callback
// rates (native_rates), all fed by ovra_bench_sender over 127.0.0.1 with the
// block policy, so that the reader is the limit. The managed targets also
// report the bytes they allocated per message (the whole process, warm).
//
//   dotnet Bench.dll SENDER NATIVE_RATES [--reps R] [--sizes 16,100,1000] [--scale S]
//                    [--targets c-poll,c-callback,cs-tryread,cs-callback,cs-readasync,cs-readall]
//
// For each payload size and repetition the targets run one after the other
// in an order rotated from one repetition to the next, each with a new
// sender and a new client. Reported: each target's median rate, the ratio of
// the medians, and the median (min .. max) of the ratios formed within each
// repetition, as ovra_bench does; then every run's rate. Every target checks
// the count and the order of the sequence numbers in the payloads.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Ovra.TcpClient;

internal static class Bench
{
    private static string sender = "";
    private static string nativeRates = "";

    private static string[] Targets = {"c-poll", "c-callback", "cs-tryread", "cs-callback", "cs-readasync", "cs-readall"};

    // The ratios reported: binding target, reference target, label.
    private static readonly string[][] Ratios = {
        new[] {"cs-tryread", "c-poll", "TryRead / C poll"},
        new[] {"cs-callback", "c-callback", "OnMessage / C callback"},
        new[] {"cs-readasync", "cs-tryread", "await ReadAsync / TryRead"},
        new[] {"cs-readall", "cs-tryread", "await foreach ReadAllAsync / TryRead"},
    };

    // Bytes allocated per message by the last managed run (whole process).
    private static double lastAllocated;

    private static int Main(string[] args)
    {
        sender = args[0];
        nativeRates = args[1];
        int reps = 5;
        double scale = 1;
        int[] sizes = {16, 100, 1000};
        for (int i = 2; i + 1 < args.Length; i += 2)
        {
            if (args[i] == "--reps") reps = int.Parse(args[i + 1]);
            else if (args[i] == "--scale") scale = double.Parse(args[i + 1], CultureInfo.InvariantCulture);
            else if (args[i] == "--targets") Targets = args[i + 1].Split(',');
            else if (args[i] == "--sizes") sizes = args[i + 1].Split(',').Select(int.Parse).ToArray();
            else throw new ArgumentException("unknown option " + args[i]);
        }
        var spreads = new List<string>();
        var rows = new List<string>();
        var ratioRows = new List<string>();
        foreach (int size in sizes)
        {
            long count = (long)(scale * (size <= 16 ? 4000000 : size <= 100 ? 2000000 : 500000));
            var rates = Targets.ToDictionary(t => t, t => new List<double>());
            var allocated = Targets.ToDictionary(t => t, t => new List<double>());
            var paired = Ratios.ToDictionary(r => r[2], r => new List<double>());
            for (int rep = 0; rep < reps; ++rep)
            {
                var measured = new Dictionary<string, double>();
                for (int k = 0; k < Targets.Length; ++k)
                {
                    string target = Targets[(k + rep) % Targets.Length];
                    lastAllocated = double.NaN;
                    measured[target] = Run(target, size, count);
                    rates[target].Add(measured[target]);
                    if (!double.IsNaN(lastAllocated)) allocated[target].Add(lastAllocated);
                }
                foreach (string[] ratio in Ratios)
                    if (measured.ContainsKey(ratio[0]) && measured.ContainsKey(ratio[1]))
                        paired[ratio[2]].Add(measured[ratio[0]] / measured[ratio[1]]);
            }
            foreach (string target in Targets)
            {
                spreads.Add("| " + size + " B | " + target + " | " +
                            string.Join(" ", rates[target].OrderBy(v => v).Select(v => (v / 1e6).ToString("F1", CultureInfo.InvariantCulture))) + " |");
                string bytes = allocated[target].Count == 0 ? "-" : Median(allocated[target]).ToString("F2", CultureInfo.InvariantCulture);
                rows.Add("| " + size + " B | " + target + " | " + Rate(rates, target) + " | " + bytes + " |");
            }
            foreach (string[] ratio in Ratios)
                ratioRows.Add("| " + size + " B | " + ratio[2] + " | " + RatioOfMedians(rates, ratio[0], ratio[1]) + " | " +
                              Paired(paired[ratio[2]]) + " |");
        }
        Console.WriteLine("| Payload | target | median msgs/s | bytes allocated per message (median) |");
        Console.WriteLine("|---:|---|---:|---:|");
        foreach (string line in rows) Console.WriteLine(line);
        Console.WriteLine();
        Console.WriteLine("| Payload | ratio | of the medians | paired: median (min .. max) |");
        Console.WriteLine("|---:|---|---:|---:|");
        foreach (string line in ratioRows) Console.WriteLine(line);
        // The runs' rates, for their spread: on a shared machine the rate of
        // one target can differ by a factor of two from one run to the next.
        Console.WriteLine();
        Console.WriteLine("| Payload | target | each run, million msgs/s, sorted |");
        Console.WriteLine("|---:|---|---|");
        foreach (string line in spreads) Console.WriteLine(line);
        return 0;
    }

    private static string Rate(Dictionary<string, List<double>> rates, string target)
    {
        List<double>? values;
        return rates.TryGetValue(target, out values) ? Median(values).ToString("N0", CultureInfo.InvariantCulture) : "-";
    }

    private static string RatioOfMedians(Dictionary<string, List<double>> rates, string binding, string native)
    {
        if (!rates.ContainsKey(binding) || !rates.ContainsKey(native)) return "-";
        return (Median(rates[binding]) / Median(rates[native])).ToString("F2", CultureInfo.InvariantCulture);
    }

    private static string Paired(List<double> ratios)
    {
        if (ratios.Count == 0) return "-";
        return string.Format(CultureInfo.InvariantCulture, "{0:F2} ({1:F2} .. {2:F2})", Median(ratios), ratios.Min(),
                             ratios.Max());
    }

    private static double Median(List<double> values)
    {
        var sorted = values.OrderBy(v => v).ToList();
        int n = sorted.Count;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    private static double Run(string target, int size, long count)
    {
        var start = new ProcessStartInfo(sender, "frames " + size + " " + count + " 1 0");
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        using (Process process = Process.Start(start)!)
        {
            try
            {
                string? line = process.StandardOutput.ReadLine();
                if (line == null || !line.StartsWith("port ")) throw new Exception("the sender said " + line);
                int port = int.Parse(line.Substring(5));
                switch (target)
                {
                case "cs-tryread":
                    return ByTryRead(port, count);
                case "cs-callback":
                    return ByCallback(port, count);
                case "cs-readasync":
                    return ByReadAsync(port, count).GetAwaiter().GetResult();
                case "cs-readall":
                    return ByReadAll(port, count).GetAwaiter().GetResult();
                default:
                    return ByNative(target == "c-poll" ? "poll" : "callback", port, count);
                }
            }
            finally
            {
                try
                {
                    process.Kill();
                }
                catch (InvalidOperationException)
                {
                    // it has ended by itself
                }
                process.WaitForExit();
            }
        }
    }

    private static double ByNative(string mode, int port, long count)
    {
        var start = new ProcessStartInfo(nativeRates, mode + " " + port + " " + count);
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        using (Process process = Process.Start(start)!)
        {
            string output = process.StandardOutput.ReadToEnd();
            process.WaitForExit();
            if (process.ExitCode != 0) throw new Exception("native_rates " + mode + " failed");
            return double.Parse(output.Trim(), CultureInfo.InvariantCulture);
        }
    }

    private static Client NewClient(int port, MessageHandler? onMessage)
    {
        var options = new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block, OnMessage = onMessage};
        return new Client(new[] {new Endpoint(1, "127.0.0.1", port)}, options);
    }

    // The payload's first 8 bytes, read as native_rates reads them.
    private static unsafe long SequenceNumber(ReadOnlySpan<byte> payload)
    {
        if (payload.Length < 8) return -1;
        fixed (byte* bytes = &MemoryMarshal.GetReference(payload)) return *(long*)bytes;
    }

    private static double ByTryRead(int port, long count)
    {
        using (Client client = NewClient(port, null))
        {
            client.Start();
            var buffer = new byte[Client.MaxPayloadBytes];
            TimeSpan limit = TimeSpan.FromSeconds(1);
            Span<byte> span = buffer;
            long next = 0, first = 0, last = 0, allocatedAt = 0;
            var deadline = Stopwatch.StartNew();
            // The time limit is looked at only when a read times out or once
            // in 4096 messages, as in native_rates: a clock per message would
            // cost about as much as the read.
            while (next < count)
            {
                int length;
                if ((next & 4095) == 0 && deadline.Elapsed.TotalSeconds >= 60) break;
                if (!client.TryRead(1, span, out length, limit))
                {
                    if (deadline.Elapsed.TotalSeconds >= 60) break;
                    continue;
                }
                if (SequenceNumber(span) != next) throw new Exception("out of order");
                if (next == 0) first = Stopwatch.GetTimestamp();
                if (next == Warm) allocatedAt = GC.GetTotalAllocatedBytes(true);
                if (++next == count) last = Stopwatch.GetTimestamp();
            }
            if (next != count) throw new Exception("TryRead: " + next + " of " + count);
            lastAllocated = (GC.GetTotalAllocatedBytes(true) - allocatedAt) / (double)(count - Warm);
            return (count - 1) * (double)Stopwatch.Frequency / (last - first);
        }
    }

    // Messages before the allocation count starts (JIT, first batches, threads).
    private const long Warm = 10000;

    private static async Task<double> ByReadAsync(int port, long count)
    {
        using (Client client = NewClient(port, null))
        {
            client.Start();
            var memory = new Memory<byte>(new byte[Client.MaxPayloadBytes]);
            long next = 0, first = 0, last = 0, allocatedAt = 0;
            using var cancel = new CancellationTokenSource(TimeSpan.FromSeconds(60));
            while (next < count)
            {
                int length = await client.ReadAsync(1, memory, cancel.Token).ConfigureAwait(false);
                if (SequenceNumber(memory.Span.Slice(0, length)) != next) throw new Exception("out of order");
                if (next == 0) first = Stopwatch.GetTimestamp();
                if (next == Warm) allocatedAt = GC.GetTotalAllocatedBytes(true);
                if (++next == count) last = Stopwatch.GetTimestamp();
            }
            lastAllocated = (GC.GetTotalAllocatedBytes(true) - allocatedAt) / (double)(count - Warm);
            return (count - 1) * (double)Stopwatch.Frequency / (last - first);
        }
    }

    private static async Task<double> ByReadAll(int port, long count)
    {
        using (Client client = NewClient(port, null))
        {
            client.Start();
            long next = 0, first = 0, last = 0, allocatedAt = 0;
            using var cancel = new CancellationTokenSource(TimeSpan.FromSeconds(60));
            await foreach (byte[] message in client.ReadAllAsync(1, cancel.Token).ConfigureAwait(false))
            {
                if (SequenceNumber(message) != next) throw new Exception("out of order");
                if (next == 0) first = Stopwatch.GetTimestamp();
                if (next == Warm) allocatedAt = GC.GetTotalAllocatedBytes(true);
                if (++next == count)
                {
                    last = Stopwatch.GetTimestamp();
                    break;
                }
            }
            if (next != count) throw new Exception("ReadAllAsync: " + next + " of " + count);
            lastAllocated = (GC.GetTotalAllocatedBytes(true) - allocatedAt) / (double)(count - Warm);
            return (count - 1) * (double)Stopwatch.Frequency / (last - first);
        }
    }

    private static double ByCallback(int port, long count)
    {
        long next = 0, first = 0, last = 0;
        bool broken = false;
        var done = new ManualResetEventSlim(false);
        MessageHandler onMessage = (id, payload) => {
            if (next >= count) return;
            if (SequenceNumber(payload) != next) broken = true;
            if (next == 0) first = Stopwatch.GetTimestamp();
            if (++next == count)
            {
                last = Stopwatch.GetTimestamp();
                done.Set();
            }
        };
        using (Client client = NewClient(port, onMessage))
        {
            client.Start();
            if (!done.Wait(TimeSpan.FromSeconds(60)) || broken) throw new Exception("OnMessage: " + next + " of " + count);
        }
        return (count - 1) * (double)Stopwatch.Frequency / (last - first);
    }
}
