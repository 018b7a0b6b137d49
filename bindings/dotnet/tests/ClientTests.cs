// The .NET interface against the sample server on 127.0.0.1.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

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

    internal static class ClientTests
    {
        public static readonly byte[] Token = Encoding.ASCII.GetBytes("test-token");
        private const int ConnectionRefused = 10061;

        private static int MessageNumber(byte[] buffer, int length)
        {
            string[] words = Encoding.ASCII.GetString(buffer, 0, length).Split(' ');
            Assert.Equal("message", words[0], "message text");
            return int.Parse(words[1]);
        }

        public static void ReadFillsTheCallersBufferWithEveryMessageInOrder()
        {
            using (var server = new SampleServer("--rate=0 --count=300 --size=64"))
            using (var client = new Client(new[] {new Endpoint(7, "127.0.0.1", server.Port, Token)}))
            {
                client.Start();
                var buffer = new byte[Client.MaxPayloadBytes];
                var lengths = new int[300];
                long allocatedBefore = 0;
                for (int n = 1; n <= 300; ++n)
                {
                    // The first hundred reads warm up the JIT and the marshalling stubs.
                    if (n == 101) allocatedBefore = GC.GetAllocatedBytesForCurrentThread();
                    Assert.True(client.Read(7, buffer, out lengths[n - 1], Timing.Bound(10)) == Result.Ok, "read");
                    if (n <= 100) Assert.Equal(n, MessageNumber(buffer, lengths[n - 1]), "order");
                }
                long allocated = GC.GetAllocatedBytesForCurrentThread() - allocatedBefore;
                Assert.True(allocated < 200, "200 reads allocated " + allocated + " bytes");
                Assert.Equal(300, MessageNumber(buffer, lengths[299]), "the last message");
                foreach (int length in lengths) Assert.Equal(64, length, "length");
                int none;
                Assert.Equal(Result.Timeout, client.Read(7, buffer, out none, 0), "empty queue");
                ClientStats stats = client.GetStats(7);
                Assert.Equal(300ul, stats.MessagesDelivered, "delivered");
                Assert.Equal(1u, stats.Connected, "connected");
            }
        }

        public static void OnMessageReceivesEveryMessageInOrder()
        {
            var numbers = new List<int>();
            var options = new ClientOptions();
            options.OnMessage = (id, data, length) => {
                var copy = new byte[length];
                Marshal.Copy(data, copy, 0, length);
                lock (numbers) numbers.Add(MessageNumber(copy, length));
            };
            using (var server = new SampleServer("--rate=0 --count=200 --size=48"))
            using (var client = new Client(new[] {new Endpoint(3, "127.0.0.1", server.Port, Token)}, options))
            {
                client.Start();
                Assert.True(Timing.WaitUntil(() => {
                    lock (numbers) return numbers.Count == 200;
                }), "200 messages");
                var error = Assert.Throws<OvraException>(() => {
                    int length;
                    client.Read(3, new byte[1000], out length, 0);
                }, "read in callback mode");
                Assert.Equal((int)Result.WrongDeliveryMode, error.Code, "code");
                lock (numbers)
                    for (int i = 0; i < numbers.Count; ++i) Assert.Equal(i + 1, numbers[i], "order");
            }
        }

        public static void RefusedPortReportsTheSocketError()
        {
            var states = new List<int[]>();
            var options = new ClientOptions();
            options.OnState = (id, state, code) => {
                lock (states) states.Add(new[] {(int)id, (int)state, code});
            };
            var logs = new List<string>();
            options.OnLog = (id, level, text) => {
                lock (logs) logs.Add(id + " " + level + " " + text);
            };
            ushort port = SampleServer.ClosedPort();
            using (var client = new Client(new[] {new Endpoint(4, "127.0.0.1", port, Token)}, options))
            {
                client.Start();
                Assert.True(Timing.WaitUntil(() => {
                    lock (states) return states.Exists(s => s[0] == 4 && s[1] == (int)ClientState.Disconnected &&
                                                          s[2] == ConnectionRefused);
                }), "DISCONNECTED with connection refused");
                Assert.True(Timing.WaitUntil(() => {
                    lock (logs) return logs.Contains("4 Warning connect failed, socket_error=10061");
                }), "the warning");
                lock (logs) Assert.True(logs.Contains("4 Info connecting to 127.0.0.1:" + port), "connecting");
                ClientStats stats = client.GetStats(4);
                Assert.Equal(0u, stats.Connected, "connected");
                Assert.Equal(ConnectionRefused, stats.LastErrorCode, "last error code");
            }
        }

        public static void WrongConfigurationThrowsInvalidArgument()
        {
            var good = new Endpoint(1, "127.0.0.1", 9, Token);
            var cases = new List<KeyValuePair<Endpoint[], ClientOptions>> {
                Case(new Endpoint[0], null),
                Case(new[] {good, new Endpoint(2, "127.0.0.1", 9), new Endpoint(3, "127.0.0.1", 9),
                            new Endpoint(4, "127.0.0.1", 9)}, null),
                Case(new[] {good, new Endpoint(1, "127.0.0.1", 10)}, null),
                Case(new[] {new Endpoint(1, "127.0.0.1", 0)}, null),
                Case(new[] {new Endpoint(1, "", 9)}, null),
                Case(new[] {new Endpoint(1, "127.0.0.1\0other", 9)}, null),
                Case(new[] {good}, new ClientOptions {QueueCapacityMessages = 0}),
                Case(new[] {good}, new ClientOptions {QueueFullPolicy = (QueueFullPolicy)3}),
                Case(new[] {good}, new ClientOptions {ReceiveChunkBytes = 4095}),
            };
            foreach (var entry in cases)
            {
                var error = Assert.Throws<OvraException>(() => new Client(entry.Key, entry.Value).Dispose(), "create");
                Assert.Equal((int)Result.InvalidArgument, error.Code, "code");
                Assert.Equal("invalid argument", error.Text, "text");
            }
        }

        private static KeyValuePair<Endpoint[], ClientOptions> Case(Endpoint[] endpoints, ClientOptions options)
        {
            return new KeyValuePair<Endpoint[], ClientOptions>(endpoints, options);
        }

        public static void DisposeReleasesAReaderThatWaits()
        {
            var client = new Client(new[] {new Endpoint(1, "127.0.0.1", SampleServer.ClosedPort())});
            client.Start();
            Result outcome = Result.Ok;
            Exception unexpected = null;
            var reader = new Thread(() => {
                try
                {
                    int length;
                    outcome = client.Read(1, new byte[Client.MaxPayloadBytes], out length);
                }
                catch (Exception caught)
                {
                    unexpected = caught;
                }
            });
            reader.Start();
            Thread.Sleep(200);
            Assert.True(reader.IsAlive, "the reader waits");
            client.Dispose();
            Assert.True(reader.Join(Timing.Bound(10)), "the reader returned");
            Assert.Equal(null, unexpected, "reader exception");
            Assert.Equal(Result.Stopped, outcome, "reader outcome");
            Assert.Throws<ObjectDisposedException>(() => client.GetStats(1), "a disposed client");
            client.Dispose();
        }

        public static void CallbacksThatThrowAreCountedAndCallsFromThemAnswerAsTheLibraryDoes()
        {
            var answers = new Dictionary<string, int>();
            Client client = null;
            var options = new ClientOptions();
            options.OnMessage = (id, data, length) => {
                lock (answers)
                {
                    if (answers.Count == 0)
                    {
                        answers["dispose"] = CodeOf(() => client.Dispose());
                        answers["stop"] = CodeOf(() => client.Stop());
                        answers["start"] = CodeOf(() => client.Start());
                    }
                }
                throw new InvalidOperationException("host bug");
            };
            using (var server = new SampleServer("--rate=0 --count=20 --size=16"))
            using (client = new Client(new[] {new Endpoint(5, "127.0.0.1", server.Port, Token)}, options))
            {
                client.Start();
                Assert.True(Timing.WaitUntil(() => client.GetStats(5).MessagesDelivered == 20), "20 delivered");
                Assert.Equal(20ul, client.GetStats(5).CallbackErrors, "callback errors");
                Assert.Equal(Client.MessageCallbackThrew, client.LastError, "last error");
            }
            Assert.Equal((int)Result.ReentrantCall, answers["dispose"], "dispose in a callback");
            Assert.Equal((int)Result.ReentrantCall, answers["stop"], "stop in a callback");
            Assert.Equal((int)Result.InvalidState, answers["start"], "start in a callback");
        }

        private static int CodeOf(Action call)
        {
            try
            {
                call();
                return 0;
            }
            catch (OvraException error)
            {
                return error.Code;
            }
        }

        public static void RecordDeclarationsAreCheckedAgainstTheInitialisers()
        {
            Assert.Equal(null, Layout.RecordProblem(typeof(ClientStats), NativeMethods.ovra_client_stats_init), "stats");
            Assert.Equal(null, Layout.RecordProblem(typeof(ConfigRecord), NativeMethods.ovra_client_config_init),
                         "config");
            Assert.Equal("StatsWithoutLastReceive is declared with 136 bytes but the library's initialiser stamps 144",
                         Layout.RecordProblem(typeof(StatsWithoutLastReceive), NativeMethods.ovra_client_stats_init),
                         "a record without a field");
        }
    }
}
