// The .NET benchmark (a benchmark, not a test): messages per second that a
// Mono host takes through Ovra.TcpClient, by a TryRead loop and by
// OnMessage, side by side with the C library's own polling and callback
// rates (native_rates), all fed by ovra_bench_sender over 127.0.0.1.
//
//   mono Bench.exe SENDER NATIVE_RATES [--reps R] [--sizes 16,100,1000] [--scale S]
//                  [--targets c-poll,c-callback,cs-tryread,cs-callback]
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
using Ovra.TcpClient;

internal static class Bench
{
    private static string sender;
    private static string nativeRates;

    private static string[] Targets = {"c-poll", "c-callback", "cs-tryread", "cs-callback"};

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
        Console.WriteLine("| Payload | C poll, msgs/s | TryRead, msgs/s | ratio | paired ratio (min .. max) | C callback, msgs/s | OnMessage, msgs/s | ratio | paired ratio (min .. max) |");
        Console.WriteLine("|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
        foreach (int size in sizes)
        {
            long count = (long)(scale * (size <= 16 ? 4000000 : size <= 100 ? 2000000 : 500000));
            var rates = Targets.ToDictionary(t => t, t => new List<double>());
            var pollRatios = new List<double>();
            var callbackRatios = new List<double>();
            for (int rep = 0; rep < reps; ++rep)
            {
                var measured = new Dictionary<string, double>();
                for (int k = 0; k < Targets.Length; ++k)
                {
                    string target = Targets[(k + rep) % Targets.Length];
                    measured[target] = Run(target, size, count);
                    rates[target].Add(measured[target]);
                }
                if (measured.ContainsKey("cs-tryread") && measured.ContainsKey("c-poll"))
                    pollRatios.Add(measured["cs-tryread"] / measured["c-poll"]);
                if (measured.ContainsKey("cs-callback") && measured.ContainsKey("c-callback"))
                    callbackRatios.Add(measured["cs-callback"] / measured["c-callback"]);
            }
            foreach (string target in Targets)
                spreads.Add("| " + size + " B | " + target + " | " +
                            string.Join(" ", rates[target].OrderBy(v => v).Select(v => (v / 1e6).ToString("F1", CultureInfo.InvariantCulture))) + " |");
            Console.WriteLine("| {0} B | {1} | {2} | {3} | {4} | {5} | {6} | {7} | {8} |", size,
                              Rate(rates, "c-poll"), Rate(rates, "cs-tryread"), RatioOfMedians(rates, "cs-tryread", "c-poll"),
                              Paired(pollRatios), Rate(rates, "c-callback"), Rate(rates, "cs-callback"),
                              RatioOfMedians(rates, "cs-callback", "c-callback"), Paired(callbackRatios));
        }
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
        List<double> values;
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
        using (Process process = Process.Start(start))
        {
            try
            {
                string line = process.StandardOutput.ReadLine();
                if (line == null || !line.StartsWith("port ")) throw new Exception("the sender said " + line);
                int port = int.Parse(line.Substring(5));
                switch (target)
                {
                case "cs-tryread":
                    return ByTryRead(port, count);
                case "cs-callback":
                    return ByCallback(port, count);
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
                catch (Exception error) when (error is InvalidOperationException ||
                                              error is System.ComponentModel.Win32Exception)
                {
                    // it has ended by itself (Mono says so with a Win32Exception when it ends meanwhile)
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
        using (Process process = Process.Start(start))
        {
            string output = process.StandardOutput.ReadToEnd();
            process.WaitForExit();
            if (process.ExitCode != 0) throw new Exception("native_rates " + mode + " failed");
            return double.Parse(output.Trim(), CultureInfo.InvariantCulture);
        }
    }

    private static Client NewClient(int port, MessageHandler onMessage)
    {
        var options = new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block, OnMessage = onMessage};
        return new Client(new[] {new Endpoint(1, "127.0.0.1", port)}, options);
    }

    // The payload's first 8 bytes. MemoryMarshal.Read<long> costs about 8 ns
    // under Mono 6.8, as much as a fifth of a read: a pointer read costs 1 ns,
    // as the memcpy of native_rates does.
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
            long next = 0, first = 0, last = 0;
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
                if (++next == count) last = Stopwatch.GetTimestamp();
            }
            if (next != count) throw new Exception("TryRead: " + next + " of " + count);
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
