namespace Ovra.TcpClient;

/// <summary>
/// The record declarations checked against the library once, at the first
/// client: the sizes the initialisers stamp, the defaults of the
/// configuration (a field out of place reads another one's default, and
/// ClientOptions states the same defaults) and the ABI version.
/// </summary>
internal static class Layout
{
    internal const uint AbiVersion = 1;

    private static readonly object Guard = new object();
    private static bool checkedOnce;  // guarded by Guard
    private static string? problem;    // guarded by Guard; null when the layouts match

    internal static void Check()
    {
        string? found;
        lock (Guard)
        {
            if (!checkedOnce)
            {
                problem = FindProblem();
                checkedOnce = true;
            }
            found = problem;
        }
        if (found != null) throw new InvalidOperationException("Ovra.TcpClient: " + found);
    }

    private static string? FindProblem()
    {
        uint abi = NativeMethods.ovra_client_get_abi_version();
        if (abi != AbiVersion)
            return "the library has ABI version " + abi + "; this assembly needs " + AbiVersion;
        return RecordProblem(typeof(ConfigRecord), NativeMethods.ovra_client_config_init) ??
               RecordProblem(typeof(EndpointRecord), NativeMethods.ovra_client_endpoint_config_init) ??
               RecordProblem(typeof(StatsRecord), NativeMethods.ovra_client_stats_init) ?? ConfigDefaultsProblem();
    }

    /// <summary>Null when the initialiser stamps the declared size of recordType.</summary>
    internal static string? RecordProblem(Type recordType, Action<IntPtr> initialiser)
    {
        int declared = Marshal.SizeOf(recordType);
        // Room to spare: a larger library record lands in owned memory and is reported.
        IntPtr room = Marshal.AllocHGlobal(declared + 256);
        try
        {
            initialiser(room);
            uint stamped = (uint)Marshal.ReadInt32(room);
            if (stamped == declared) return null;
            return recordType.Name + " is declared with " + declared + " bytes but the library's initialiser stamps " +
                   stamped;
        }
        finally
        {
            Marshal.FreeHGlobal(room);
        }
    }

    internal static ConfigRecord InitialisedConfig()
    {
        IntPtr room = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(ConfigRecord)));
        try
        {
            NativeMethods.ovra_client_config_init(room);
            return Marshal.PtrToStructure<ConfigRecord>(room);
        }
        finally
        {
            Marshal.FreeHGlobal(room);
        }
    }

    private static string? ConfigDefaultsProblem()
    {
        ConfigRecord config = InitialisedConfig();
        var defaults = new ClientOptions();
        uint[] actual = {config.AbiVersion,
                         config.EndpointCount,
                         config.QueueCapacityMessages,
                         config.QueueFullPolicy,
                         config.ReceiveChunkBytes,
                         config.SocketReceiveBufferBytes,
                         config.ConnectTimeoutMs,
                         config.TokenSendTimeoutMs,
                         config.PollIntervalMs,
                         config.ReconnectInitialDelayMs,
                         config.ReconnectMaxDelayMs,
                         config.StableConnectionMs,
                         config.KeepaliveTimeMs,
                         config.KeepaliveIntervalMs,
                         config.KeepaliveProbeCount};
        uint[] expected = {AbiVersion,
                           0,
                           defaults.QueueCapacityMessages,
                           (uint)defaults.QueueFullPolicy,
                           defaults.ReceiveChunkBytes,
                           defaults.SocketReceiveBufferBytes,
                           defaults.ConnectTimeoutMs,
                           defaults.TokenSendTimeoutMs,
                           defaults.PollIntervalMs,
                           defaults.ReconnectInitialDelayMs,
                           defaults.ReconnectMaxDelayMs,
                           defaults.StableConnectionMs,
                           defaults.KeepaliveTimeMs,
                           defaults.KeepaliveIntervalMs,
                           defaults.KeepaliveProbeCount};
        for (int i = 0; i < expected.Length; ++i)
        {
            if (actual[i] != expected[i])
                return "ConfigRecord does not read the defaults of ovra_client_config_init (value " + i + ": " +
                       actual[i] + ", not " + expected[i] + ")";
        }
        return null;
    }
}
