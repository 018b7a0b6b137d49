namespace Ovra.TcpClient;

internal static class NativeMethods
{
    // ovra_tcp_client.dll on Windows, libovra_tcp_client.so on Linux.
    private const string Library = "ovra_tcp_client";

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern uint ovra_client_get_abi_version();

    // A static text of the library: marshalled as a pointer so that
    // nothing tries to free it.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern IntPtr ovra_client_result_string(int code);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern void ovra_client_config_init(IntPtr config);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern void ovra_client_endpoint_config_init(IntPtr endpoint);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern void ovra_client_stats_init(IntPtr stats);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_client_create(ref ConfigRecord config, out IntPtr client);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_client_start(ClientHandle client);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_client_stop(ClientHandle client);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_client_destroy(IntPtr client);

    // buffer: the first byte of the caller's span, pinned for the call
    // (a null reference for an empty span).
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_client_read(ClientHandle client, uint clientId, ref byte buffer,
                                                uint bufferSize, out uint length, uint timeoutMs);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_client_get_stats(ClientHandle client, uint clientId, ref StatsRecord stats);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern uint ovra_client_copy_last_error(ClientHandle client, byte[] buffer, uint bufferSize);

    // The batched read (bindings/native/ovra_batch_read.c):
    // libovra_batch_relay.so or ovra_batch_relay.dll beside the library. read is
    // the library's ovra_client_read (see Batching); buffer and ends are
    // pinned for the call.
    private const string BatchLibrary = "ovra_batch_relay";

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_read_batch(IntPtr read, ClientHandle client, uint clientId, byte[] buffer,
                                                  uint bufferSize, uint[] ends, uint maxMessages,
                                                  out uint count, uint timeoutMs);

    // The message relay (bindings/native/ovra_relay.c), in the same helper.
    [StructLayout(LayoutKind.Sequential)]
    internal struct RelayView
    {
        public IntPtr Records;
        public IntPtr WritePosition;
        public IntPtr ReadPosition;
        public IntPtr Handled;
        public IntPtr Relayed;
        public IntPtr ProducerWaiting;
        public uint CapacityBytes;
        public uint CapacityMessages;
    }

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern IntPtr ovra_relay_create(uint endpointCount, uint[] clientIds, uint capacityBytes,
                                                    uint capacityMessages);

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern void ovra_relay_destroy(IntPtr relay);

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern IntPtr ovra_relay_message_callback();

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_relay_get_view(IntPtr relay, uint index, out RelayView view);

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_relay_wait(IntPtr relay, uint index, ulong seen, uint timeoutMs);

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern void ovra_relay_wake_producer(IntPtr relay, uint index);

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern void ovra_relay_set_closed(IntPtr relay, int closed);

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int ovra_relay_counts(IntPtr relay, uint index, out ulong held, out ulong dropped);

    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl)]
    internal static extern ulong ovra_relay_discard(IntPtr relay, uint index);

    // The same, without a client, to see that the helper loads.
    [DllImport(BatchLibrary, CallingConvention = CallingConvention.Cdecl, EntryPoint = "ovra_read_batch")]
    internal static extern int ovra_read_batch_probe(IntPtr read, IntPtr client, uint clientId, IntPtr buffer,
                                                        uint bufferSize, IntPtr ends, uint maxMessages,
                                                        out uint count, uint timeoutMs);
}
