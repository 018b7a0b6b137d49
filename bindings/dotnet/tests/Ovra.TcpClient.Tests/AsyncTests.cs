// ReadAsync, ReadAllAsync and DisposeAsync against the sample server.
using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Ovra.TcpClient.Tests
{
    public sealed class AsyncTests
    {
        private static Client Polling(ushort port)
        {
            return new Client(new[] {new Endpoint(1, "127.0.0.1", port, ClientTests.Token)},
                              new ClientOptions {QueueFullPolicy = QueueFullPolicy.Block});
        }

        private static void WaitQueued(Client client, ulong count)
        {
            Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesQueued >= count), count + " queued");
        }

        [Theory]
        [InlineData(true)]
        [InlineData(false)]
        public void ReadAsyncCompletesAtOnceWithAMessageQueuedAndThenAllocatesNothing(bool batched)
        {
            Batching.Disabled = !batched;
            try
            {
                using (var server = new SampleServer("--rate=0 --count=400 --size=20"))
                using (Client client = Polling(server.Port))
                {
                    client.Start();
                    WaitQueued(client, 400);
                    var buffer = new byte[Client.MaxPayloadBytes];
                    ValueTask<byte[]> first = client.ReadAsync(1);
                    Check.True(first.IsCompletedSuccessfully, "the first read, as an array, completed at once");
                    Check.Equal(1, ClientTests.MessageNumber(Timing.Result(first)), "the first message");
                    ValueTask<int> second = client.ReadAsync(1, buffer);
                    Check.True(second.IsCompletedSuccessfully, "the second read, into memory, completed at once");
                    Check.Equal(2, ClientTests.MessageNumber(new ReadOnlySpan<byte>(buffer, 0, Timing.Result(second))), "the second");
                    // Warm: reads into memory of queued messages allocate nothing.
                    for (int n = 3; n <= 100; ++n) Check.True(client.ReadAsync(1, buffer).IsCompletedSuccessfully, "warm-up");
                    long before = GC.GetAllocatedBytesForCurrentThread();
                    int completed = 0;
                    for (int n = 101; n <= 300; ++n)
                        if (client.ReadAsync(1, buffer).IsCompletedSuccessfully) ++completed;
                    long allocated = GC.GetAllocatedBytesForCurrentThread() - before;
                    Check.Equal(200, completed, "every read completed at once");
                    Check.True(allocated < 200, "200 reads into memory allocated " + allocated + " bytes");
                    Check.Equal(300ul, client.GetStats(1).MessagesDelivered, "delivered");
                }
            }
            finally
            {
                Batching.Disabled = false;
            }
        }

        [Fact]
        public void AReadThatCompletesAtOnceDoesNotOvertakeAPendingOne()
        {
            // The pending read waits in the reader thread; a message then arrives
            // and the next read must not take it before the pending one.
            using (var server = new SampleServer("--rate=5 --count=4 --size=16"))
            using (Client client = Polling(server.Port))
            {
                client.Start();
                var reads = new List<Task<byte[]>>();
                for (int i = 0; i < 4; ++i)
                {
                    reads.Add(client.ReadAsync(1).AsTask());
                    Thread.Sleep(10);
                }
                for (int i = 0; i < 4; ++i) Check.Equal(i + 1, ClientTests.MessageNumber(Timing.Result(reads[i])), "order");
            }
        }

        private static async Task<List<int>> Enumerate(Client client, CancellationToken token)
        {
            var numbers = new List<int>();
            await foreach (byte[] message in client.ReadAllAsync(1, token)) numbers.Add(ClientTests.MessageNumber(message));
            return numbers;
        }

        [Fact]
        public void ReadAllAsyncYieldsEveryMessageInOrderAndEndsOnceStoppedAndDrained()
        {
            using (var server = new SampleServer("--rate=0 --count=3000 --size=24"))
            using (Client client = Polling(server.Port))
            {
                client.Start();
                Task<List<int>> all = Enumerate(client, CancellationToken.None);
                Check.True(Timing.WaitUntil(() => client.GetStats(1).MessagesDelivered >= 1000), "reading");
                client.Stop();
                List<int> numbers = Timing.Result(all);
                // The queue holds what came before the stop; the enumeration takes all of it.
                Check.Equal((int)client.GetStats(1).MessagesQueued, numbers.Count, "every queued message");
                for (int i = 0; i < numbers.Count; ++i) Check.Equal(i + 1, numbers[i], "order");
            }
        }

        [Theory]
        [InlineData(false)]
        [InlineData(true)]
        public void CancellingReadAllAsyncLosesNoMessage(bool withCancellation)
        {
            using (var server = new SampleServer("--rate=200 --count=40 --size=16"))
            using (Client client = Polling(server.Port))
            {
                client.Start();
                var source = new CancellationTokenSource();
                var numbers = new List<int>();
                Task reading = Task.Run(async () => {
                    // The token given to ReadAllAsync, or to the enumerator by WithCancellation.
                    ConfiguredCancelableAsyncEnumerable<byte[]> messages =
                        withCancellation ? client.ReadAllAsync(1).WithCancellation(source.Token)
                                         : client.ReadAllAsync(1, source.Token).ConfigureAwait(true);
                    await foreach (byte[] message in messages)
                    {
                        lock (numbers) numbers.Add(ClientTests.MessageNumber(message));
                    }
                });
                Check.True(Timing.WaitUntil(() => {
                    lock (numbers) return numbers.Count >= 5;
                }), "five messages");
                source.Cancel();
                Check.True(Timing.Finishes(reading), "the enumeration ended");
                Check.True(reading.IsCanceled || reading.Exception?.InnerException is OperationCanceledException,
                           "it ended as cancelled: " + reading.Status);
                int taken;
                lock (numbers) taken = numbers.Count;
                // The rest arrive by the next reads, in order after the last one taken.
                for (int n = taken + 1; n <= 40; ++n)
                    Check.Equal(n, ClientTests.MessageNumber(Timing.Result(client.ReadAsync(1))), "message " + n);
            }
        }

        [Fact]
        public void ReadAllAsyncEndsWhenTheClientIsDisposed()
        {
            using (var server = new SampleServer("--rate=50 --count=0 --size=16"))
            {
                Client client = Polling(server.Port);
                client.Start();
                int count = 0;
                Task<int> reading = Task.Run(async () => {
                    await foreach (byte[] message in client.ReadAllAsync(1)) ++count;
                    return count;
                });
                Check.True(Timing.WaitUntil(() => Volatile.Read(ref count) >= 3), "messages arrive");
                client.Dispose();
                Check.True(Timing.Result(reading) >= 3, "the enumeration ended without an exception");
            }
        }

        [Fact]
        public void DisposeAsyncStopsTheClientAndEndsItsReads()
        {
            var client = Polling(SampleServer.ClosedPort());
            client.Start();
            Task<byte[]> pending = client.ReadAsync(1).AsTask();
            Check.True(Timing.Finishes(client.DisposeAsync().AsTask()), "DisposeAsync completed");
            Check.True(client.Destruction.Done.IsSet, "the client is destroyed once DisposeAsync completed");
            Check.True(Timing.Finishes(pending) && pending.Exception?.InnerException is OvraStoppedException,
                       "the pending read saw the endpoint stopped");
            Check.Throws<ObjectDisposedException>(() => client.ReadAsync(1), "ReadAsync afterwards");
            Check.True(client.DisposeAsync().IsCompletedSuccessfully, "a second DisposeAsync completes at once");
        }
    }
}
