// A small test runner: runs every test of ClientTests on a thread of its own
// with a time limit, prints one line per test and a closing line
// "N passed, N failed", and exits 1 when a test failed.
using System;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Threading;

namespace Ovra.TcpClient.Tests
{
    internal sealed class TestFailure : Exception
    {
        public TestFailure(string message) : base(message) {}
    }

    internal static class Assert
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

        private static double ParseScale(string text)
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
            string program = Environment.GetEnvironmentVariable("OVRA_SAMPLE_SERVER");
            if (string.IsNullOrEmpty(program)) throw new TestFailure("OVRA_SAMPLE_SERVER is not set");
            directory = Path.Combine(Path.GetTempPath(), "ovra-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(directory);
            string ready = Path.Combine(directory, "ready");
            var start = new ProcessStartInfo(program, "--address 127.0.0.1 --port 0 --quiet --token-bytes=" +
                                                          ClientTests.Token.Length + " --ready-file " + ready + " " +
                                                          options);
            start.UseShellExecute = false;
            start.RedirectStandardOutput = true;
            process = Process.Start(start);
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

    internal static class TestRunner
    {
        private static int Main(string[] args)
        {
            // --describe CODE...: OvraException.Describe of each code, one a
            // line, for the comparison with the Python package's error_text.
            if (args.Length > 0 && args[0] == "--describe")
            {
                for (int i = 1; i < args.Length; ++i) Console.WriteLine(OvraException.Describe(int.Parse(args[i])));
                return 0;
            }
            // --table-codes: the codes of Describe's table, one a line.
            if (args.Length > 0 && args[0] == "--table-codes")
            {
                foreach (int code in Codes.TableCodes) Console.WriteLine(code);
                return 0;
            }
            int passed = 0, failed = 0;
            foreach (MethodInfo test in typeof(ClientTests).GetMethods(BindingFlags.Public | BindingFlags.Static))
            {
                Exception failure = null;
                var thread = new Thread(() => {
                    try
                    {
                        test.Invoke(null, null);
                    }
                    catch (TargetInvocationException caught)
                    {
                        failure = caught.InnerException;
                    }
                });
                thread.IsBackground = true;
                thread.Start();
                if (!thread.Join(Timing.Bound(60))) failure = new TestFailure("did not finish in time");
                if (failure == null)
                {
                    ++passed;
                    Console.WriteLine("ok   " + test.Name);
                }
                else
                {
                    ++failed;
                    Console.WriteLine("FAIL " + test.Name + ": " + failure);
                }
            }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }
    }
}
