// The .NET interface against the sample server on 127.0.0.1.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Ovra.TcpClient.Tests
{
    [StructLayout(LayoutKind.Sequential)]
    internal struct StatsWithoutLastReceive
    {
        public uint StructSize, ClientId, Connected, ActualSocketReceiveBufferBytes;
        public ulong BytesReceived, FramesReceived, MessagesQueued, MessagesDelivered, MessagesDropped,
            QueueFullEvents, QueueFullWaitNs, ConnectAttempts, Reconnects, ReceiveErrors, ProtocolErrors,
            CallbackErrors, QueueDepthMessages, QueueCapacityMessages;
        public int LastErrorCode;
        public uint Reserved;
    }

    public sealed class ClientTests
    {
        public static readonly byte[] Token = Encoding.ASCII.GetBytes("test-token");
        private const int ConnectionRefused = 10061;

        internal static int MessageNumber(ReadOnlySpan<byte> payload)
        {
            string[] words = Encoding.ASCII.GetString(payload.ToArray()).Split(' ');
            Check.Equal("message", words[0], "message text");
            return int.Parse(words[1]);
        }

        private static Client Polling(ushort port, uint id = 1)
        {
            return new Client(new[] {new Endpoint(id, "127.0.0.1", port, Token)});
        }

        [Fact]
        public void TryReadFillsTheCallersSpanInOrderAndAllocatesNothingWhenWarm()
        {
            using (var server = new SampleServer("--rate=0 --count=300 --size=64"))
            using (var client = new Client(new[] {new Endpoint(7, "127.0.0.1", server.Port, Token)}))
            {
                client.Start();
                var buffer = new byte[Client.MaxPayloadBytes];
                var lengths = new int[300];
                TimeSpan limit = Timing.Span(10);
                long allocatedBefore = 0;
                for (int n = 1; n <= 300; ++n)
                {
                    // The first hundred reads warm up the JIT and the marshalling stubs.
                    if (n == 101) allocatedBefore = GC.GetAllocatedBytesForCurrentThread();
                    Check.True(client.TryRead(7, buffer, out lengths[n - 1], limit), "read");
                    if (n <= 100) Check.Equal(n, MessageNumber(new ReadOnlySpan<byte>(buffer, 0, lengths[n - 1])), "order");
                }
                long allocated = GC.GetAllocatedBytesForCurrentThread() - allocatedBefore;
                Check.True(allocated < 200, "200 reads allocated " + allocated + " bytes");
                Check.Equal(300, MessageNumber(new ReadOnlySpan<byte>(buffer, 0, lengths[299])), "the last message");
                foreach (int length in lengths) Check.Equal(64, length, "length");
                int none;
                Check.True(!client.TryRead(7, buffer, out none, TimeSpan.Zero), "an empty queue times out");
                Check.Equal(null, client.Read(7, TimeSpan.FromMilliseconds(1)), "Read on an empty queue");
                ClientStats stats = client.GetStats(7);
                Check.Equal(300ul, stats.MessagesDelivered, "delivered");
                Check.True(stats.Connected, "connected");
            }
        }

        [Fact]
        public void BatchedMessagesCountAsQueuedAndAStartDropsThem()
        {
            // More than one batch (1024 messages at most): the filler holds
            // the second while the reads take the first.
            using (var server = new SampleServer("--rate=0 --count=3000 --size=16"))
            using (var client = Polling(server.Port))
            {
                Check.True(client.Batched, "reads take batches (ovra_batch_relay beside the library)");
                client.Start();
                Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesQueued == 3000), "3000 queued");
                Check.Equal(1, MessageNumber(client.Read(1, Timing.Span(10))), "the first message");
                Check.True(Timing.WaitUntil(() => client.HeldInSpare(1) > 0), "the filler fills the second batch");
                ClientStats stats = client.GetStats(1);
                Check.Equal(1ul, stats.MessagesDelivered, "delivered: the one handed out");
                Check.Equal(2999ul, stats.QueueDepthMessages, "the rest wait (in the batches or the queue)");
                client.Stop();
                client.Start();
                // The new connection starts again at message 1: the old run's batches are gone.
                Check.Equal(1, MessageNumber(client.Read(1, Timing.Span(10))), "the new run's first message");
                stats = client.GetStats(1);
                Check.Equal(2999ul, stats.MessagesDropped, "the old run's 2999 were dropped by the start");
                Check.Equal(2ul, stats.MessagesDelivered, "delivered: one of each run");
            }
        }

        [Fact]
        public void TryReadAndReadAsyncTakeTurnsInOrderWithAndWithoutBatches()
        {
            foreach (bool batched in new[] {true, false})
            {
                Batching.Disabled = !batched;
                try
                {
                    using (var server = new SampleServer("--rate=0 --count=40 --size=24"))
                    using (var client = Polling(server.Port))
                    {
                        Check.Equal(batched, client.Batched, "batched");
                        client.Start();
                        Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesQueued == 40), "40 queued");
                        var buffer = new byte[Client.MaxPayloadBytes];
                        for (int n = 1; n <= 40; ++n)
                        {
                            int number, length;
                            if (n % 3 == 0)
                            {
                                number = MessageNumber(Timing.Result(client.ReadAsync(1)));
                            }
                            else
                            {
                                Check.True(client.TryRead(1, buffer, out length, Timing.Span(10)), "TryRead");
                                number = MessageNumber(new ReadOnlySpan<byte>(buffer, 0, length));
                            }
                            Check.Equal(n, number, (batched ? "batched" : "one by one") + ": message " + n);
                        }
                        Check.Equal(40ul, client.GetStats(1).MessagesDelivered, "delivered");
                    }
                }
                finally
                {
                    Batching.Disabled = false;
                }
            }
        }

        [Fact]
        public void ReadGivesNewArraysAndAShortBufferKeepsTheMessage()
        {
            using (var server = new SampleServer("--rate=0 --count=3 --size=40"))
            using (var client = Polling(server.Port))
            {
                client.Start();
                byte[] first = client.Read(1, Timing.Span(10))!;
                Check.Equal(40, first.Length, "length");
                Check.Equal(1, MessageNumber(first), "first");
                int length;
                var error = Check.Throws<OvraException>(
                    () => client.TryRead(1, new byte[39], out length, Timing.Span(10)), "a short buffer");
                Check.Equal(Result.BufferTooSmall, error.Code, "code");
                Check.True(error.Message.Contains("39 bytes and the next message 40"), error.Message);
                Check.Equal(2, MessageNumber(client.Read(1, Timing.Span(10))), "the message stayed first");
                Check.Throws<ArgumentOutOfRangeException>(() => client.Read(1, TimeSpan.FromMilliseconds(-2)),
                                                           "a negative timeout");
            }
        }

        [Fact]
        public void OnMessageReceivesEveryMessageInOrderThroughTheRelayAndWithout()
        {
            // Sizes and counts that wrap the relay's ring (128 KiB) several
            // times, with its biggest records and past its 1024-record bound;
            // and the library's own call of the delegate, without the helper.
            var cases = new[] {new {Size = 48, Count = 200, Relayed = true}, new {Size = 1000, Count = 600, Relayed = true},
                               new {Size = 24, Count = 10000, Relayed = true}, new {Size = 48, Count = 200, Relayed = false}};
            foreach (var row in cases)
            {
                string what = row.Size + " B x " + row.Count + (row.Relayed ? ", relayed: " : ", by the library: ");
                var numbers = new List<int>();
                var options = new ClientOptions();
                options.OnMessage = (id, payload) => {
                    int number = MessageNumber(payload);
                    lock (numbers) numbers.Add(payload.Length == row.Size ? number : -1);
                };
                Batching.Disabled = !row.Relayed;
                try
                {
                    using (var server = new SampleServer("--rate=0 --count=" + row.Count + " --size=" + row.Size))
                    using (var client = new Client(new[] {new Endpoint(3, "127.0.0.1", server.Port, Token)}, options))
                    {
                        Check.Equal(row.Relayed, client.Relayed, what + "relayed (ovra_batch_relay beside the library)");
                        client.Start();
                        Check.True(Timing.WaitUntil(() => {
                            lock (numbers) return numbers.Count == row.Count;
                        }), what + "every message");
                        int length;
                        var error = Check.Throws<OvraException>(
                            () => client.TryRead(3, new byte[1000], out length, TimeSpan.Zero), what + "read in callback mode");
                        Check.Equal(Result.WrongDeliveryMode, error.Code, what + "code");
                        error = Check.Throws<OvraException>(() => client.ReadAsync(3), what + "ReadAsync in callback mode");
                        Check.Equal(Result.WrongDeliveryMode, error.Code, what + "ReadAsync code");
                        lock (numbers)
                            for (int i = 0; i < numbers.Count; ++i) Check.Equal(i + 1, numbers[i], what + "order and size");
                        ClientStats stats = client.GetStats(3);
                        Check.Equal((ulong)row.Count, stats.MessagesDelivered, what + "delivered");
                        Check.Equal(0ul, stats.QueueDepthMessages, what + "nothing waits");
                    }
                }
                finally
                {
                    Batching.Disabled = false;
                }
            }
        }

        // Queued = delivered + dropped by starts + waiting, with block policy (nothing is dropped for a full queue).
        private static bool MessagesAddUp(ClientStats stats)
        {
            return stats.MessagesQueued == stats.MessagesDelivered + stats.MessagesDropped + stats.QueueDepthMessages;
        }

        private static void AssertMessagesAddUp(ClientStats stats, string what)
        {
            Check.Equal(stats.MessagesQueued, stats.MessagesDelivered + stats.MessagesDropped + stats.QueueDepthMessages,
                         what + ": queued = delivered + dropped + waiting (" + stats.MessagesDelivered + " + " +
                             stats.MessagesDropped + " + " + stats.QueueDepthMessages + ")");
        }

        [Fact]
        public void AHandlerThatBlocksHoldsTheLibraryBackAndStopWaitsForIt()
        {
            var gate = new ManualResetEventSlim(false);
            var entered = new ManualResetEventSlim(false);
            long calls = 0;
            // Slow once the gate opens, so that the stop finds messages still waiting for the handler.
            bool slow = true;
            var options = new ClientOptions {QueueCapacityMessages = 1000, QueueFullPolicy = QueueFullPolicy.Block};
            options.OnMessage = (id, payload) => {
                Interlocked.Increment(ref calls);
                entered.Set();
                gate.Wait();
                if (Volatile.Read(ref slow)) Thread.Sleep(1);
            };
            using (var server = new SampleServer("--rate=0 --count=5000 --size=24"))
            using (var client = new Client(new[] {new Endpoint(1, "127.0.0.1", server.Port, Token)}, options))
            using (new Finally(gate.Set))  // a failed check must not leave the handler, and so Dispose, waiting
            {
                Check.True(client.Relayed, "relayed");
                client.Start();
                Check.True(entered.Wait(Timing.Bound(10)), "the first message reached the handler");
                // The relay (1024) and the queue (1000) fill up behind the blocked handler; then the worker waits.
                // The figures are copied without a lock, so they settle only once the worker has stopped adding:
                // the first full queue may come before the handler's message left it, and the worker then still
                // publishes one more into the room that made.
                ClientStats stats = client.GetStats(1);
                _ = Timing.WaitUntil(() => {
                    stats = client.GetStats(1);
                    return stats.QueueFullEvents > 0 && stats.QueueDepthMessages > 1000 && MessagesAddUp(stats);
                });
                Check.True(stats.QueueFullEvents > 0, "the queue filled up");
                Check.Equal(0ul, stats.MessagesDelivered, "the handler has not returned, so nothing is delivered");
                Check.True(stats.QueueDepthMessages > 1000, "the relay's messages wait too: " + stats.QueueDepthMessages);
                AssertMessagesAddUp(stats, "blocked");

                var stopped = new ManualResetEventSlim(false);
                var stopper = new Thread(() => {
                    client.Stop();
                    stopped.Set();
                });
                stopper.Start();
                Check.True(!stopped.Wait(Timing.Bound(0.2)), "Stop waits for the handler that runs");
                gate.Set();
                Check.True(stopped.Wait(Timing.Bound(10)), "Stop returned once the handler did");
                stopper.Join();
                long after = Interlocked.Read(ref calls);
                Thread.Sleep(Timing.Bound(0.1));
                Check.Equal(after, Interlocked.Read(ref calls), "no OnMessage after Stop returned");
                stats = client.GetStats(1);
                Check.True(stats.QueueDepthMessages > 0, "what the stop left waits: " + stats.QueueDepthMessages);
                AssertMessagesAddUp(stats, "stopped");

                // A new run drops what the last one left, counted as dropped.
                Volatile.Write(ref slow, false);
                ulong left = stats.QueueDepthMessages;
                client.Start();
                Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesDelivered >= stats.MessagesDelivered + 5000),
                            "the new connection's 5000 are delivered");
                client.Stop();
                ClientStats restarted = client.GetStats(1);
                Check.Equal(stats.MessagesDropped + left, restarted.MessagesDropped, "the start dropped what waited");
                Check.Equal(0ul, restarted.QueueDepthMessages, "nothing waits");
                AssertMessagesAddUp(restarted, "restarted");
            }
        }

        private sealed class Finally : IDisposable
        {
            private readonly Action action;

            public Finally(Action action)
            {
                this.action = action;
            }

            public void Dispose()
            {
                action();
            }
        }

        [Fact]
        public void RepeatedStartsAndStopsNeverCallOnMessageAfterStop()
        {
            long calls = 0;
            var options = new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block};
            options.OnMessage = (id, payload) => Interlocked.Increment(ref calls);
            using (var server = new SampleServer("--rate=0 --count=0 --size=16"))
            using (var client = new Client(new[] {new Endpoint(1, "127.0.0.1", server.Port, Token)}, options))
            {
                for (int cycle = 0; cycle < 10; ++cycle)
                {
                    long before = Interlocked.Read(ref calls);
                    client.Start();
                    Check.True(Timing.WaitUntil(() => Interlocked.Read(ref calls) > before + 1000),
                                "cycle " + cycle + ": messages flow");
                    client.Stop();
                    long after = Interlocked.Read(ref calls);
                    Thread.Sleep(Timing.Bound(0.02));
                    Check.Equal(after, Interlocked.Read(ref calls), "cycle " + cycle + ": no OnMessage after Stop");
                    AssertMessagesAddUp(client.GetStats(1), "cycle " + cycle);
                }
            }
        }

        [Fact]
        public void RefusedPortReportsTheSocketErrorWithStatesAndLevels()
        {
            var states = new List<KeyValuePair<State, int>>();
            var logs = new List<string>();
            var options = new ClientOptions {
                OnState = (id, state, code) => {
                    lock (states) states.Add(new KeyValuePair<State, int>(state, code));
                },
                OnLog = (id, level, text) => {
                    lock (logs) logs.Add(id + " " + level + " " + text);
                },
            };
            ushort port = SampleServer.ClosedPort();
            using (var client = new Client(new[] {new Endpoint(4, "127.0.0.1", port, Token)}, options))
            {
                client.Start();
                Check.True(Timing.WaitUntil(() => {
                    lock (states) return states.Contains(new KeyValuePair<State, int>(State.Disconnected, ConnectionRefused));
                }), "DISCONNECTED with connection refused");
                Check.True(Timing.WaitUntil(() => {
                    lock (logs) return logs.Contains("4 Warning connect failed, socket_error=10061");
                }), "the warning");
                lock (logs) Check.True(logs.Contains("4 Info connecting to 127.0.0.1:" + port), "connecting");
                ClientStats stats = client.GetStats(4);
                Check.True(!stats.Connected, "connected");
                Check.Equal(ConnectionRefused, stats.LastErrorCode, "last error code");
                Check.Equal("WSAECONNREFUSED (10061): the connection was refused: nothing listens on the port",
                             OvraException.Describe(stats.LastErrorCode),
                             "the code's text");
                client.Stop();
                lock (states) Check.Equal(new KeyValuePair<State, int>(State.Stopped, 0), states[states.Count - 1], "last");
            }
        }

        [Fact]
        public void WrongEndpointsThrowArgumentExceptionNamingTheProperty()
        {
            var good = new Endpoint(1, "127.0.0.1", 9, Token);
            var cases = new KeyValuePair<string, Action>[] {
                Case("Host", () => new Endpoint(1, null!, 9)),
                Case("Host", () => new Endpoint(1, "", 9)),
                Case("Host", () => new Endpoint(1, "127.0.0.1\0other", 9)),
                Case("Host", () => new Endpoint(1, new string('a', 256), 9)),
                Case("Port", () => new Endpoint(1, "127.0.0.1", 0)),
                Case("Port", () => new Endpoint(1, "127.0.0.1", 65536)),
                Case("Token", () => new Endpoint(1, "127.0.0.1", 9, new byte[Endpoint.MaxTokenBytes + 1])),
                Case("ClientId", () => new Client(new[] {good, new Endpoint(1, "127.0.0.1", 10)})),
                Case("endpoints", () => new Client(new Endpoint[0])),
                Case("endpoints", () => new Client(new[] {good, new Endpoint(2, "127.0.0.1", 9),
                                                          new Endpoint(3, "127.0.0.1", 9), new Endpoint(4, "127.0.0.1", 9)})),
                Case("endpoints", () => new Client(new Endpoint[] {good, null!})),
            };
            foreach (var entry in cases)
            {
                var error = Check.Throws<ArgumentException>(entry.Value, entry.Key);
                Check.Equal(entry.Key, error.ParamName, "the property named");
            }
            // 255 bytes is the longest host; ports 1 and 65535 are valid.
            new Endpoint(1, new string('a', 255), 1);
            new Endpoint(1, "127.0.0.1", 65535);
        }

        private static KeyValuePair<string, Action> Case(string property, Action action)
        {
            return new KeyValuePair<string, Action>(property, action);
        }

        [Fact]
        public void DisposeEndsWaitingReadersAndLaterCallsThrowObjectDisposed()
        {
            var client = Polling(SampleServer.ClosedPort());
            client.Start();
            Exception? outcome = null;
            var reader = new Thread(() => {
                try
                {
                    int length;
                    client.TryRead(1, new byte[Client.MaxPayloadBytes], out length, Timeout.InfiniteTimeSpan);
                }
                catch (Exception caught)
                {
                    outcome = caught;
                }
            });
            reader.Start();
            Task<byte[]> pending = client.ReadAsync(1).AsTask();
            Thread.Sleep(200);
            Check.True(reader.IsAlive && !pending.IsCompleted, "the readers wait");
            client.Dispose();
            Check.True(reader.Join(Timing.Bound(10)), "the reader returned");
            Check.True(outcome is OvraStoppedException, "the reader saw the endpoint stopped: " + outcome);
            Check.True(Timing.Finishes(pending), "the async read completed");
            Check.True(pending.Exception?.InnerException is OvraStoppedException,
                       "the async read saw the endpoint stopped: " + pending.Exception);
            Check.True(client.Destruction.Done.Wait(Timing.Bound(10)), "destroyed");
            int none;
            var calls = new KeyValuePair<string, Action>[] {
                Case("GetStats", () => client.GetStats(1)),
                Case("Start", () => client.Start()),
                Case("Stop", () => client.Stop()),
                Case("TryRead", () => client.TryRead(1, new byte[1], out none, TimeSpan.Zero)),
                Case("ReadAsync", () => client.ReadAsync(1)),
                Case("LastError", () => GC.KeepAlive(client.LastError)),
            };
            foreach (var call in calls) Check.Throws<ObjectDisposedException>(call.Value, call.Key);
            client.Dispose();
        }

        [Fact]
        public void StoppedAndDrainedEndpointThrowsOvraStoppedException()
        {
            using (var server = new SampleServer("--rate=0 --count=5 --size=16"))
            using (var client = Polling(server.Port))
            {
                client.Start();
                Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesQueued == 5), "5 queued");
                client.Stop();
                var buffer = new byte[Client.MaxPayloadBytes];
                int length, count = 0;
                var error = Check.Throws<OvraStoppedException>(() => {
                    while (client.TryRead(1, buffer, out length, Timeout.InfiniteTimeSpan)) ++count;
                }, "draining");
                Check.Equal(5, count, "the messages left were read first");
                Check.Equal(1u, error.EndpointId, "endpoint");
                Check.Equal(Result.Stopped, error.Code, "code");
                Check.Throws<OvraStoppedException>(() => client.Read(1, TimeSpan.Zero), "Read");
                // Both ReadAsync overloads end the same way, and at once.
                ValueTask<int> intoMemory = client.ReadAsync(1, new byte[16]);
                ValueTask<byte[]> asArray = client.ReadAsync(1);
                Check.True(intoMemory.IsCompleted && asArray.IsCompleted, "both complete at once");
                Check.Throws<OvraStoppedException>(() => Timing.Result(intoMemory), "ReadAsync into memory");
                Check.Throws<OvraStoppedException>(() => Timing.Result(asArray), "ReadAsync as an array");
            }
        }

        [Fact]
        public void CallsTheLibraryRefusesFromACallbackThrowClearly()
        {
            var answers = new Dictionary<string, Exception?>();
            Client? client = null;
            var options = new ClientOptions();
            options.OnMessage = (id, payload) => {
                lock (answers)
                {
                    if (answers.Count == 0)
                    {
                        answers["stop"] = Caught(() => client!.Stop());
                        answers["start"] = Caught(() => client!.Start());
                    }
                }
                throw new InvalidOperationException("host bug");
            };
            using (var server = new SampleServer("--rate=0 --count=20 --size=16"))
            using (client = new Client(new[] {new Endpoint(5, "127.0.0.1", server.Port, Token)}, options))
            {
                client.Start();
                Check.True(Timing.WaitUntil(() => client.GetStats(5).MessagesDelivered == 20), "20 delivered");
                Check.Equal(20ul, client.GetStats(5).CallbackErrors, "callback errors");
                Check.Equal(Client.MessageCallbackThrew, client.LastError, "last error");
            }
            var stop = answers["stop"] as OvraException;
            Check.True(stop != null && stop.Code == Result.ReentrantCall, "stop in a callback: " + answers["stop"]);
            Check.True(stop!.Message.StartsWith("Stop cannot be called from one of the client's own callbacks"),
                        stop.Message);
            var start = answers["start"] as OvraException;
            Check.True(start != null && start.Code == Result.InvalidState, "start in a callback: " + answers["start"]);
        }

        private static Exception? Caught(Action call)
        {
            try
            {
                call();
                return null;
            }
            catch (Exception error)
            {
                return error;
            }
        }

        [Fact]
        public void DisposeFromACallbackReturnsAndTheClientIsDestroyedAfterwards()
        {
            foreach (bool fromState in new[] {false, true})
            {
                Client? client = null;
                var returned = new ManualResetEventSlim(false);
                Exception? afterwards = null;
                var options = new ClientOptions();
                Action dispose = () => {
                    if (returned.IsSet) return;
                    client!.Dispose();  // on the library's thread
                    afterwards = Caught(() => client.GetStats(1));
                    returned.Set();
                };
                if (fromState)
                    options.OnState = (id, state, code) => {
                        if (state == State.Connected) dispose();
                    };
                else
                    options.OnMessage = (id, payload) => dispose();
                string what = fromState ? "OnState: " : "OnMessage: ";
                using (var server = new SampleServer("--rate=100 --count=1000 --size=16"))
                {
                    client = new Client(new[] {new Endpoint(1, "127.0.0.1", server.Port, Token)}, options);
                    client.Start();
                    Check.True(returned.Wait(Timing.Bound(10)), what + "Dispose returned inside the callback");
                    Check.True(afterwards is ObjectDisposedException, what + "a disposed client: " + afterwards);
                    Destruction destruction = client.Destruction;
                    Check.True(destruction.Done.Wait(Timing.Bound(10)), what + "destroyed afterwards");
                    Check.True(destruction.ThreadId != Thread.CurrentThread.ManagedThreadId, what + "on a thread of its own");
                    client.Dispose();
                }
            }
        }

        private sealed class FinaliserThread
        {
            public static int Id;

            ~FinaliserThread()
            {
                Id = Thread.CurrentThread.ManagedThreadId;
            }
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static Destruction StartAndDrop(ushort port)
        {
            var client = Polling(port);
            client.Start();
            new FinaliserThread();
            return client.Destruction;
        }

        [Fact]
        public void AClientDroppedUndisposedIsDestroyedOffTheFinaliserThread()
        {
            Destruction? destruction = null;
            // On a thread that ends, so that no stack slot keeps the client.
            var creator = new Thread(() => destruction = StartAndDrop(SampleServer.ClosedPort()));
            creator.Start();
            creator.Join();
            Check.True(Timing.WaitUntil(() => {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                return destruction!.Done.IsSet;
            }), "the dropped client was destroyed");
            Check.True(FinaliserThread.Id != 0, "the finaliser ran");
            Check.True(destruction!.ThreadId != FinaliserThread.Id, "not on the finaliser thread");
        }

        private static async Task<List<int>> ReadAll(Client client, uint id)
        {
            var numbers = new List<int>();
            var memory = new byte[Client.MaxPayloadBytes];
            while (true)
            {
                // Both overloads, in turn.
                if (numbers.Count % 2 == 0)
                {
                    byte[] message;
                    try
                    {
                        message = await client.ReadAsync(id);
                    }
                    catch (OvraStoppedException)
                    {
                        return numbers;
                    }
                    numbers.Add(MessageNumber(message));
                }
                else
                {
                    int length;
                    try
                    {
                        length = await client.ReadAsync(id, new Memory<byte>(memory));
                    }
                    catch (OvraStoppedException)
                    {
                        return numbers;
                    }
                    numbers.Add(MessageNumber(new ReadOnlySpan<byte>(memory, 0, length)));
                }
            }
        }

        [Fact]
        public void ReadAsyncInALoopTakesEveryMessageInOrder()
        {
            using (var server = new SampleServer("--rate=0 --count=500 --size=32"))
            using (var client = new Client(new[] {new Endpoint(2, "127.0.0.1", server.Port, Token)},
                                           new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block}))
            {
                client.Start();
                Task<List<int>> all = ReadAll(client, 2);
                Check.True(Timing.WaitUntil(() => client.GetStats(2).MessagesDelivered == 500), "500 delivered");
                client.Stop();
                List<int> numbers = Timing.Result(all);
                Check.Equal(500, numbers.Count, "count");
                for (int i = 0; i < numbers.Count; ++i) Check.Equal(i + 1, numbers[i], "order");
            }
        }

        [Fact]
        public void PendingReadsHoldNoThreadEachAndCompleteInOrder()
        {
            using (var server = new SampleServer("--rate=0 --count=64 --size=16"))
            using (var client = Polling(server.Port))
            {
                client.Start();
                var reads = new List<Task<byte[]>>();
                for (int i = 0; i < 64; ++i) reads.Add(client.ReadAsync(1).AsTask());
                Check.True(client.ReadersInLibrary <= 1, "one reader thread in the library");
                for (int i = 0; i < reads.Count; ++i) Check.Equal(i + 1, MessageNumber(Timing.Result(reads[i])), "order");
            }
        }

        [Fact]
        public void CancellingReadAsyncIsPromptAndLeavesNoThreadInTheLibrary()
        {
            using (var client = Polling(SampleServer.ClosedPort()))
            {
                client.Start();
                var already = new CancellationTokenSource();
                already.Cancel();
                Check.True(client.ReadAsync(1, already.Token).IsCanceled, "a cancelled token cancels at once");
                Check.True(client.ReadAsync(1, new byte[16], already.Token).IsCanceled, "into memory too");
                var source = new CancellationTokenSource();
                Task<byte[]> cancelled = client.ReadAsync(1, source.Token).AsTask();
                Check.True(Timing.WaitUntil(() => client.ReadersInLibrary == 1), "the reader waits in the library");
                source.Cancel();
                Check.True(Timing.Finishes(cancelled, 1) && cancelled.IsCanceled,
                            "cancelled promptly");
                // On an endpoint where nothing arrives, so only its own short wait ends the reader's call.
                Check.True(Timing.WaitUntil(() => client.ReadersInLibrary == 0), "no thread left in the library");
                Check.True(Timing.WaitUntil(() => client.FillersInLibrary == 0), "the filler leaves the library too");
                Thread.Sleep(Timing.Bound(0.2));
                Check.Equal(0, client.ReadersInLibrary, "the reader stays out");
                Check.Equal(0, client.FillersInLibrary, "the filler stays out");
            }
        }

        [Fact]
        public void AMessageTakenForACancelledReadIsKeptForTheNextRead()
        {
            // Waits so long that message 2 arrives during the one under way
            // when the read is cancelled: the reader takes it with no read
            // pending and must keep it.
            uint usual = AsyncReader.SliceMs;
            AsyncReader.SliceMs = (uint)Timing.Bound(5);
            try
            {
                using (var server = new SampleServer("--rate=4 --count=3 --size=16"))
                using (var client = Polling(server.Port))
                {
                    client.Start();
                    Check.Equal(1, MessageNumber(Timing.Result(client.ReadAsync(1))), "the first message");
                    var source = new CancellationTokenSource();
                    Task<byte[]> cancelled = client.ReadAsync(1, source.Token).AsTask();
                    Check.True(Timing.WaitUntil(() => client.ReadersInLibrary == 1), "the reader waits in the library");
                    source.Cancel();
                    Check.True(Timing.Finishes(cancelled, 1) && cancelled.IsCanceled,
                                "cancelled promptly");
                    Check.True(Timing.WaitUntil(() => client.ReadersInLibrary == 0), "message 2 ended the reader's wait");
                    Check.Equal(2ul, client.GetStats(1).MessagesDelivered, "the reader took message 2");
                    Check.Equal(2, MessageNumber(client.Read(1, Timing.Span(10))), "nothing lost");
                    Check.Equal(3, MessageNumber(Timing.Result(client.ReadAsync(1))), "the last message");
                }
            }
            finally
            {
                AsyncReader.SliceMs = usual;
            }
        }

        [Fact]
        public void DescribeGivesTheGuidesTextsForEveryCode()
        {
            // The guide's rows: code, name, the POSIX names, meaning.
            string guide = File.ReadAllText(Path.Combine(RepoDir, "docs", "guide.md"));
            int begin = guide.IndexOf("## 10. Codes"), end = guide.IndexOf("## 11.");
            int rows = 0;
            foreach (Match row in Regex.Matches(guide.Substring(begin, end - begin),
                                                @"^\| (\d+) \| ([A-Z_]+) \| [^|]* \| (.*) \|$", RegexOptions.Multiline))
            {
                string code = row.Groups[1].Value;
                string expected = row.Groups[2].Value + " (" + code + "): " + row.Groups[3].Value.Replace("`", "");
                Check.Equal(expected, OvraException.Describe(int.Parse(code)), "code " + code);
                ++rows;
            }
            Check.Equal(43, rows, "the guide's socket and resolver codes");
            foreach (Result result in Enum.GetValues(typeof(Result)))
                if (result != Result.Ok)
                    Check.Equal(Client.ResultString((int)result) + " (" + (int)result + ")",
                                 OvraException.Describe((int)result), "result " + result);
            Check.True(OvraException.Describe(0).StartsWith("0: not a failure: "), "0");
            Check.Equal("unknown code 12345", OvraException.Describe(12345), "unknown");
            Check.Equal("unknown code -9", OvraException.Describe(-9), "below the results");
        }

        private static string RepoDir
        {
            get { return Environment.GetEnvironmentVariable("OVRA_REPO_DIR") ?? throw new TestFailure("OVRA_REPO_DIR is not set"); }
        }

        [Fact]
        public void TheAssemblyCarriesTheLibrarysVersion()
        {
            string header = File.ReadAllText(Path.Combine(RepoDir, "include", "ovra_tcp_client_version.h"));
            var parts = new List<string>();
            foreach (string part in new[] {"MAJOR", "MINOR", "PATCH"})
                parts.Add(Regex.Match(header, "#define OVRA_TCP_CLIENT_VERSION_" + part + @" (\d+)").Groups[1].Value);
            string version = string.Join(".", parts);
            System.Reflection.Assembly assembly = typeof(Client).Assembly;
            Check.Equal(version + ".0", assembly.GetName().Version!.ToString(), "AssemblyVersion");
            var informational = (System.Reflection.AssemblyInformationalVersionAttribute?)Attribute.GetCustomAttribute(
                assembly, typeof(System.Reflection.AssemblyInformationalVersionAttribute));
            Check.Equal(version, informational!.InformationalVersion, "AssemblyInformationalVersion");
        }

        [Fact]
        public void RecordDeclarationsAreCheckedAgainstTheInitialisers()
        {
            Check.Equal(null, Layout.RecordProblem(typeof(StatsRecord), NativeMethods.ovra_client_stats_init), "stats");
            Check.Equal(null, Layout.RecordProblem(typeof(ConfigRecord), NativeMethods.ovra_client_config_init),
                         "config");
            Check.Equal("StatsWithoutLastReceive is declared with 136 bytes but the library's initialiser stamps 144",
                         Layout.RecordProblem(typeof(StatsWithoutLastReceive), NativeMethods.ovra_client_stats_init),
                         "a record without a field");
        }
    }
}
