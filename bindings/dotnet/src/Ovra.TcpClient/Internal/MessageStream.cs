namespace Ovra.TcpClient;

/// <summary>
/// <see cref="Client.ReadAllAsync"/>'s sequence: an enumerator whose
/// MoveNextAsync takes a waiting message on the calling thread and returns
/// a completed ValueTask, without the state machine of an async iterator;
/// only a move that must wait goes through ReadAsync's pending reads.
/// </summary>
internal sealed class MessageStream : IAsyncEnumerable<byte[]>
{
    private readonly Client client;
    private readonly int index;
    private readonly CancellationToken cancellationToken;

    internal MessageStream(Client client, int index, CancellationToken cancellationToken)
    {
        this.client = client;
        this.index = index;
        this.cancellationToken = cancellationToken;
    }

    public IAsyncEnumerator<byte[]> GetAsyncEnumerator(CancellationToken cancellationToken = default)
    {
        if (!cancellationToken.CanBeCanceled || cancellationToken == this.cancellationToken)
            return new Enumerator(client, index, this.cancellationToken, null);
        if (!this.cancellationToken.CanBeCanceled) return new Enumerator(client, index, cancellationToken, null);
        var linked = CancellationTokenSource.CreateLinkedTokenSource(this.cancellationToken, cancellationToken);
        return new Enumerator(client, index, linked.Token, linked);
    }

    private sealed class Enumerator : IAsyncEnumerator<byte[]>
    {
        private readonly Client client;
        private readonly int index;
        private readonly CancellationToken token;
        private readonly CancellationTokenSource? linked;  // disposed with the enumerator
        private bool ended;

        internal Enumerator(Client client, int index, CancellationToken token, CancellationTokenSource? linked)
        {
            this.client = client;
            this.index = index;
            this.token = token;
            this.linked = linked;
        }

        public byte[] Current { get; private set; } = Array.Empty<byte>();

        public ValueTask<bool> MoveNextAsync()
        {
            if (ended) return new ValueTask<bool>(false);
            token.ThrowIfCancellationRequested();
            switch (client.TryReadArrayNow(index, out byte[]? message))
            {
            case (int)Result.Ok:
                Current = message!;
                return new ValueTask<bool>(true);
            case (int)Result.Stopped:
                ended = true;
                return new ValueTask<bool>(false);
            default:
                return MoveNextSlowly();
            }
        }

        private async ValueTask<bool> MoveNextSlowly()
        {
            try
            {
                Current = await client.ReadAsync(client.EndpointIdAt(index), token).ConfigureAwait(false);
                return true;
            }
            catch (Exception error) when (error is OvraStoppedException || error is ObjectDisposedException)
            {
                // Stopped and drained, or the client was disposed meanwhile.
                ended = true;
                return false;
            }
        }

        public ValueTask DisposeAsync()
        {
            linked?.Dispose();
            return default;
        }
    }
}
