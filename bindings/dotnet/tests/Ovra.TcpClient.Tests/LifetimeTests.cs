// Lifetimes: Dispose racing the other calls, a client left undisposed, the
// statistics while messages flow, and a process that exits with a started client.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Ovra.TcpClient.Tests
{
    public sealed class LifetimeTests
    {
        private static Endpoint[] One(ushort port)
        {
            return new[] {new Endpoint(1, "127.0.0.1", port, ClientTests.Token)};
        }

        [Theory]
        [InlineData("message", false)]
        [InlineData("log", false)]
        [InlineData("state", false)]
        [InlineData("all", false)]
        [InlineData("polled", false)]
        // Refused and reconnecting: the event thread logs and reports states while the process exits.
        [InlineData("log", true)]
        [InlineData("state", true)]
        public void AProcessExitsNormallyWhenMainReturnsWithAStartedUndisposedClient(string kind, bool refused)
        {
            using (var server = new SampleServer("--rate=0 --count=0 --size=16"))
            {
                ushort port = refused ? SampleServer.ClosedPort() : server.Port;
                var start = new ProcessStartInfo("dotnet") {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                    RedirectStandardError = true,
                };
                start.ArgumentList.Add(typeof(ExitProbe).Assembly.Location);
                start.ArgumentList.Add("--exit-probe");
                start.ArgumentList.Add(kind);
                start.ArgumentList.Add(port.ToString());
                using (Process probe = Process.Start(start)!)
                {
                    Task<string> output = probe.StandardOutput.ReadToEndAsync();
                    Task<string> errors = probe.StandardError.ReadToEndAsync();
                    bool ended = probe.WaitForExit(Timing.Bound(60));
                    if (!ended) probe.Kill(true);
                    probe.WaitForExit();
                    string said = Timing.Result(output) + Timing.Result(errors);
                    Check.True(ended, kind + ": the process ended after Main returned: " + said);
                    Check.True(said.Contains("started, returning from Main"), kind + ": the client worked: " + said);
                    Check.Equal(0, probe.ExitCode, kind + ": exit status (" + said + ")");
                }
            }
        }

        // What a dropped client leaves to look at: its destruction and its threads.
        private sealed class Dropped
        {
            public Destruction Destruction = null!;
            public List<Thread> Threads = null!;
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static Dropped StartAndDrop(ushort port, string kind)
        {
            var seen = new ManualResetEventSlim(false);
            var options = new ClientOptions();
            if (kind == "message") options.OnMessage = (id, payload) => seen.Set();
            if (kind == "state") options.OnState = (id, state, code) => seen.Set();
            var client = new Client(One(port), options);
            client.Start();
            if (kind == "polled") Check.True(client.Read(1, Timing.Span(10)) != null, "read once");
            if (kind == "async")
            {
                Check.True(Timing.Result(client.ReadAsync(1)) != null, "read once");
                // Pending when the client is dropped: served by the reader thread.
                client.ReadAsync(1, new byte[1000]).AsTask().ContinueWith(t => { });
            }
            if (kind == "message" || kind == "state") Check.True(seen.Wait(Timing.Bound(10)), "a callback ran");
            List<Thread> threads = client.OwnThreads();
            if (kind != "state") Check.True(threads.Count > 0, kind + ": the client runs threads of its own");
            return new Dropped {Destruction = client.Destruction, Threads = threads};
        }

        [Theory]
        [InlineData("polled")]
        [InlineData("async")]
        [InlineData("message")]
        [InlineData("state")]
        public void AnUnreachableUndisposedClientIsCollectedAndItsThreadsEnd(string kind)
        {
            using (var server = new SampleServer("--rate=1000 --count=0 --size=16"))
            {
                Dropped? dropped = null;
                // On a thread that ends, so that no stack slot keeps the client.
                var creator = new Thread(() => dropped = StartAndDrop(server.Port, kind));
                creator.Start();
                creator.Join();
                Check.True(dropped != null, "the client was made");
                Check.True(Timing.WaitUntil(() => {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    return dropped!.Destruction.Done.IsSet;
                }), kind + ": the dropped client was destroyed");
                foreach (Thread thread in dropped!.Threads)
                    Check.True(thread.Join(Timing.Bound(10)), kind + ": its thread " + thread.Name + " ended");
            }
        }

        [Theory]
        [InlineData(true)]
        [InlineData(false)]
        public void GetStatsRacingDisposeGivesFiguresOrObjectDisposed(bool relayed)
        {
            for (int round = 0; round < 20; ++round)
            {
                var options = new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block};
                if (relayed) options.OnMessage = (id, payload) => {};
                using (var server = new SampleServer("--rate=0 --count=0 --size=16"))
                {
                    var client = new Client(One(server.Port), options);
                    client.Start();
                    if (!relayed) client.Read(1, Timing.Span(10));
                    Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesQueued > 0), "messages flow");
                    var go = new ManualResetEventSlim(false);
                    Exception? unexpected = null;
                    int figures = 0;
                    var pollers = new List<Thread>();
                    for (int p = 0; p < 2; ++p)
                    {
                        var poller = new Thread(() => {
                            go.Wait();
                            try
                            {
                                while (true)
                                {
                                    ClientStats stats = client.GetStats(1);
                                    if (stats.QueueDepthMessages > stats.QueueCapacityMessages + 2 * 1024 + 1024)
                                        throw new InvalidOperationException("depth " + stats.QueueDepthMessages);
                                    Interlocked.Increment(ref figures);
                                }
                            }
                            catch (ObjectDisposedException)
                            {
                            }
                            catch (Exception error)
                            {
                                unexpected = error;
                            }
                        });
                        poller.Start();
                        pollers.Add(poller);
                    }
                    go.Set();
                    Check.True(Timing.WaitUntil(() => Volatile.Read(ref figures) > 100), "the pollers run");
                    client.Dispose();
                    foreach (Thread poller in pollers) Check.True(poller.Join(Timing.Bound(10)), "a poller ended");
                    Check.True(unexpected == null, "round " + round + ": " + unexpected);
                    Check.Throws<ObjectDisposedException>(() => client.GetStats(1), "GetStats after Dispose");
                }
            }
        }

        [Theory]
        [InlineData(true)]
        [InlineData(false)]
        public void ADisposeInTheMiddleOfGetStatsFreesNothingItReads(bool relayed)
        {
            var options = new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block};
            if (relayed) options.OnMessage = (id, payload) => {};
            using (var server = new SampleServer("--rate=0 --count=0 --size=16"))
            {
                var client = new Client(One(server.Port), options);
                client.Start();
                if (!relayed) client.Read(1, Timing.Span(10));
                Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesQueued > 1000), "messages flow");
                bool disposeReturned = false, destroyedMeanwhile = true;
                Client.StatsSeam = () => {
                    Client.StatsSeam = null;
                    var disposer = new Thread(client.Dispose);
                    disposer.Start();
                    disposeReturned = disposer.Join(Timing.Bound(10));
                    // The destroy frees the relay and the batches' client: not while GetStats reads them.
                    destroyedMeanwhile = client.Destruction.Done.IsSet;
                };
                ClientStats? stats = null;
                try
                {
                    stats = client.GetStats(1);
                }
                catch (ObjectDisposedException)
                {
                }
                finally
                {
                    Client.StatsSeam = null;
                }
                Check.True(disposeReturned, "Dispose returned meanwhile");
                Check.True(!destroyedMeanwhile, "the client was not destroyed under GetStats");
                if (stats != null)
                    Check.True(stats.QueueDepthMessages <= stats.QueueCapacityMessages + 3 * 1024,
                               "figures of a live client: depth " + stats.QueueDepthMessages);
                Check.True(client.Destruction.Done.Wait(Timing.Bound(10)), "destroyed once GetStats let go");
                Check.Throws<ObjectDisposedException>(() => client.GetStats(1), "GetStats after Dispose");
            }
        }

        [Theory]
        [InlineData(true)]
        [InlineData(false)]
        public void MessagesDeliveredNeverGoesDownNorRunsAheadOfTheHost(bool relayed)
        {
            long handed = 0;
            var options = new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block, QueueCapacityMessages = 4096};
            if (relayed) options.OnMessage = (id, payload) => Interlocked.Increment(ref handed);
            // Paced (about 2 s), so that the poller sees many figures however loaded the machine is.
            const int Count = 200000;
            using (var server = new SampleServer("--rate=100000 --count=" + Count + " --size=16"))
            using (var client = new Client(One(server.Port), options))
            {
                client.Start();
                Thread? reader = null;
                if (!relayed)
                {
                    reader = new Thread(() => {
                        var buffer = new byte[Client.MaxPayloadBytes];
                        try
                        {
                            while (true)
                                if (client.TryRead(1, buffer, out int length, Timeout.InfiniteTimeSpan))
                                    Interlocked.Increment(ref handed);
                        }
                        catch (OvraStoppedException)
                        {
                        }
                    });
                    reader.Start();
                }
                ulong last = 0;
                long decreases = 0, ahead = 0, polls = 0;
                var clock = Stopwatch.StartNew();
                while (Interlocked.Read(ref handed) < Count && clock.ElapsedMilliseconds < Timing.Bound(60))
                {
                    ulong delivered = client.GetStats(1).MessagesDelivered;
                    // A read may have taken a message and not yet returned it.
                    long seen = Interlocked.Read(ref handed) + (relayed ? 0 : 1);
                    if (delivered < last) ++decreases;
                    if ((long)delivered > seen) ++ahead;
                    last = Math.Max(last, delivered);
                    ++polls;
                }
                client.Stop();
                reader?.Join();
                Check.Equal((long)Count, Interlocked.Read(ref handed), "every message handed out");
                Check.True(polls > 1000, "polled " + polls + " times");
                Check.Equal(0L, decreases, "decreases of MessagesDelivered in " + polls + " polls");
                Check.Equal(0L, ahead, "readings above what the host had");
                Check.Equal((ulong)Count, client.GetStats(1).MessagesDelivered, "delivered at the end");
            }
        }

        [Fact]
        public void ASecondDisposeWaitsForTheFirstAndNoCallbackRunsAfterEither()
        {
            var gate = new ManualResetEventSlim(false);
            var entered = new ManualResetEventSlim(false);
            long calls = 0;
            var options = new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block};
            options.OnMessage = (id, payload) => {
                Interlocked.Increment(ref calls);
                entered.Set();
                gate.Wait();
                Thread.Sleep(1);
            };
            using (var server = new SampleServer("--rate=0 --count=0 --size=16"))
            {
                var client = new Client(One(server.Port), options);
                try
                {
                    client.Start();
                    Check.True(entered.Wait(Timing.Bound(10)), "the handler runs");
                    var first = new Thread(client.Dispose);
                    first.Start();
                    // The first Dispose waits for the blocked handler.
                    Check.True(!first.Join(Timing.Bound(0.2)), "the first Dispose waits for the handler");
                    var secondDone = new ManualResetEventSlim(false);
                    long atSecondReturn = -1;
                    var second = new Thread(() => {
                        client.Dispose();
                        atSecondReturn = Interlocked.Read(ref calls);
                        secondDone.Set();
                    });
                    second.Start();
                    Check.True(!secondDone.Wait(Timing.Bound(0.2)), "the second Dispose waits too");
                    gate.Set();
                    Check.True(first.Join(Timing.Bound(10)) && second.Join(Timing.Bound(10)), "both returned");
                    Thread.Sleep(Timing.Bound(0.1));
                    Check.Equal(atSecondReturn, Interlocked.Read(ref calls), "no OnMessage after the second Dispose returned");
                }
                finally
                {
                    gate.Set();
                    client.Dispose();
                }
            }
        }
    }
}
