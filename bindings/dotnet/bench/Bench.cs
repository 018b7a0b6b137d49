// The .NET benchmark (a benchmark, not a test): messages per second that a
// Mono host takes through Ovra.TcpClient, by a TryRead loop and by
// OnMessage, side by side with the C library's own polling and callback
// rates (native_rates), all fed by ovra_bench_sender over 127.0.0.1.
//
//   mono Bench.exe SENDER NATIVE_RATES [--reps R] [--sizes 16,100,1000] [--scale S]
//
// For each payload size and repetition the four targets run one after the
// other in an order rotated from one repetition to the next, each with a new
// sender and a new client; the ratios are formed within each repetition and
// their median is reported, as ovra_bench does. Every target checks the
// count and the order of the sequence numbers in the payloads.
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

    private static readonly string[] Targets = {"c-poll", "c-callback", "cs-tryread", "cs-callback"};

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
            else if (args[i] == "--sizes") sizes = args[i + 1].Split(',').Select(int.Parse).ToArray();
            else throw new ArgumentException("unknown option " + args[i]);
        }
        Console.WriteLine("| Payload | C poll, msgs/s | TryRead, msgs/s | ratio (min .. max) | C callback, msgs/s | OnMessage, msgs/s | ratio (min .. max) |");
        Console.WriteLine("|---:|---:|---:|---:|---:|---:|---:|");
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
                pollRatios.Add(measured["cs-tryread"] / measured["c-poll"]);
                callbackRatios.Add(measured["cs-callback"] / measured["c-callback"]);
            }
            Console.WriteLine("| {0} B | {1:N0} | {2:N0} | {3:F2} ({4:F2} .. {5:F2}) | {6:N0} | {7:N0} | {8:F2} ({9:F2} .. {10:F2}) |",
                              size, Median(rates["c-poll"]), Median(rates["cs-tryread"]), Median(pollRatios),
                              pollRatios.Min(), pollRatios.Max(), Median(rates["c-callback"]),
                              Median(rates["cs-callback"]), Median(callbackRatios), callbackRatios.Min(),
                              callbackRatios.Max());
        }
        return 0;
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
            while (next < count && deadline.Elapsed.TotalSeconds < 60)
            {
                int length;
                if (!client.TryRead(1, span, out length, limit)) continue;
                if (MemoryMarshal.Read<long>(span) != next) throw new Exception("out of order");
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
            if (MemoryMarshal.Read<long>(payload) != next) broken = true;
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
