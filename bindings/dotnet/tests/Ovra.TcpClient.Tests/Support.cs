// What the tests share: checks that name what they checked, time bounds
// stretched by OVRA_TEST_TIME_SCALE, and the sample server on 127.0.0.1.
using System;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;

namespace Ovra.TcpClient.Tests
{
    internal sealed class TestFailure : Xunit.Sdk.XunitException
    {
        public TestFailure(string message) : base(message) {}
    }

    /// <summary>xunit's checks with a text that says what was checked.</summary>
    internal static class Check
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new TestFailure(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!Equals(expected, actual))
                throw new TestFailure(what + ": expected " + expected + ", got " + actual);
        }

        public static TException Throws<TException>(Action action, string what) where TException : Exception
        {
            try
            {
                action();
            }
            catch (TException caught)
            {
                return caught;
            }
            throw new TestFailure(what + ": no " + typeof(TException).Name);
        }
    }

    /// <summary>Time bounds stretched by OVRA_TEST_TIME_SCALE, and waiting for a condition.</summary>
    internal static class Timing
    {
        public static readonly double Scale = ParseScale(Environment.GetEnvironmentVariable("OVRA_TEST_TIME_SCALE"));

        public static int Bound(double seconds)
        {
            return (int)(seconds * Scale * 1000);
        }

        public static TimeSpan Span(double seconds)
        {
            return TimeSpan.FromMilliseconds(Bound(seconds));
        }

        public static bool WaitUntil(Func<bool> condition, double seconds = 10)
        {
            var clock = Stopwatch.StartNew();
            while (clock.ElapsedMilliseconds < Bound(seconds))
            {
                if (condition()) return true;
                Thread.Sleep(5);
            }
            return condition();
        }

        /// <summary>True when the task completes (in any way) within the bound.</summary>
        public static bool Finishes(Task task, double seconds = 10)
        {
            try
            {
                return task.Wait(Bound(seconds));
            }
            catch (AggregateException)
            {
                return true;
            }
        }

        /// <summary>The task's result within the bound; its own exception if it failed.</summary>
        public static T Result<T>(Task<T> task, double seconds = 10)
        {
            if (!Finishes(task, seconds)) throw new TestFailure("the task did not complete within " + seconds + " s");
            return task.GetAwaiter().GetResult();
        }

        public static T Result<T>(ValueTask<T> task, double seconds = 10)
        {
            return Result(task.AsTask(), seconds);
        }

        private static double ParseScale(string? text)
        {
            double value;
            return double.TryParse(text, System.Globalization.NumberStyles.Float,
                                   System.Globalization.CultureInfo.InvariantCulture, out value) && value > 0
                       ? value
                       : 1;
        }
    }

    /// <summary>ovra_sample_server on a free port of 127.0.0.1 (OVRA_SAMPLE_SERVER names the program).</summary>
    internal sealed class SampleServer : IDisposable
    {
        private readonly Process process;
        private readonly string directory;

        public SampleServer(string options)
        {
            string? program = Environment.GetEnvironmentVariable("OVRA_SAMPLE_SERVER");
            if (string.IsNullOrEmpty(program)) throw new TestFailure("OVRA_SAMPLE_SERVER is not set");
            directory = Path.Combine(Path.GetTempPath(), "ovra-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(directory);
            string ready = Path.Combine(directory, "ready");
            var start = new ProcessStartInfo(program, "--address 127.0.0.1 --port 0 --quiet --token-bytes=" +
                                                          ClientTests.Token.Length + " --ready-file " + ready + " " +
                                                          options);
            start.UseShellExecute = false;
            start.RedirectStandardOutput = true;
            process = Process.Start(start)!;
            process.OutputDataReceived += (sender, line) => {};
            process.BeginOutputReadLine();
            if (!Timing.WaitUntil(() => File.Exists(ready))) throw new TestFailure("the sample server is not ready");
            Port = ushort.Parse(File.ReadAllText(ready).Trim().Split(' ')[0]);
        }

        public ushort Port { get; private set; }

        public void Dispose()
        {
            try
            {
                if (!process.HasExited) process.Kill();
                process.WaitForExit(Timing.Bound(10));
            }
            finally
            {
                Directory.Delete(directory, true);
            }
        }

        /// <summary>A port of 127.0.0.1 that was listening and is closed now: connecting is refused.</summary>
        public static ushort ClosedPort()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            ushort port = (ushort)((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }
    }
}
