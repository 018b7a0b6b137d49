namespace Ovra.TcpClient;

/// <summary>
/// The address of the loaded library's ovra_client_read, which the batch
/// helper calls, found through the module that holds the library's
/// static text for result 0: so it is the very library that P/Invoke
/// loaded. Zero when the helper or the address cannot be had (the client
/// then reads one message per call).
/// </summary>
internal static class Batching
{
    private const string ReadName = "ovra_client_read";

    // Resolved once, at the first polling client; zero: no batches.
    internal static readonly IntPtr ReadFunction = Resolve();

    // Set only by the tests, before they make a client: no batches.
    internal static bool Disabled { get; set; }

    private static IntPtr Resolve()
    {
        try
        {
            uint count;
            if (NativeMethods.ovra_read_batch_probe(IntPtr.Zero, IntPtr.Zero, 0, IntPtr.Zero, 0, IntPtr.Zero, 0,
                                                       out count, 0) != (int)Result.InvalidArgument)
                return IntPtr.Zero;
            IntPtr anchor = NativeMethods.ovra_client_result_string(0);
            if (anchor == IntPtr.Zero) return IntPtr.Zero;
            return Environment.OSVersion.Platform == PlatformID.Win32NT ? OnWindows(anchor) : OnUnix(anchor);
        }
        catch (Exception)
        {
            // DllNotFoundException, EntryPointNotFoundException: no helper, or no libdl.
            return IntPtr.Zero;
        }
    }

    private static IntPtr OnUnix(IntPtr anchor)
    {
        DlInfo library;
        if (Unix.dladdr(anchor, out library) == 0 || library.FileName == IntPtr.Zero) return IntPtr.Zero;
        // A reference to the loaded library, which stays loaded: never closed.
        IntPtr module = Unix.dlopen(library.FileName, Unix.RtldLazy | Unix.RtldNoLoad);
        if (module == IntPtr.Zero) return IntPtr.Zero;
        IntPtr read = Unix.dlsym(module, ReadName);
        DlInfo found;
        if (read == IntPtr.Zero || Unix.dladdr(read, out found) == 0 || found.FileBase != library.FileBase ||
            Marshal.PtrToStringAnsi(found.SymbolName) != ReadName)
            return IntPtr.Zero;
        return read;
    }

    private static IntPtr OnWindows(IntPtr anchor)
    {
        IntPtr module, owner;
        if (!Windows.GetModuleHandleExW(Windows.FromAddress | Windows.UnchangedRefcount, anchor, out module))
            return IntPtr.Zero;
        IntPtr read = Windows.GetProcAddress(module, ReadName);
        if (read == IntPtr.Zero ||
            !Windows.GetModuleHandleExW(Windows.FromAddress | Windows.UnchangedRefcount, read, out owner) ||
            owner != module)
            return IntPtr.Zero;
        return read;
    }

    [StructLayout(LayoutKind.Sequential)]
    private struct DlInfo
    {
        public IntPtr FileName;
        public IntPtr FileBase;
        public IntPtr SymbolName;
        public IntPtr SymbolAddress;
    }

    private static class Unix
    {
        internal const int RtldLazy = 1;
        internal const int RtldNoLoad = 4;

        [DllImport("libdl.so.2")]
        internal static extern int dladdr(IntPtr address, out DlInfo info);

        [DllImport("libdl.so.2")]
        internal static extern IntPtr dlopen(IntPtr file, int flags);

        [DllImport("libdl.so.2")]
        internal static extern IntPtr dlsym(IntPtr module, [MarshalAs(UnmanagedType.LPStr)] string name);
    }

    private static class Windows
    {
        internal const uint UnchangedRefcount = 2;
        internal const uint FromAddress = 4;

        [DllImport("kernel32.dll")]
        [return: MarshalAs(UnmanagedType.Bool)]
        internal static extern bool GetModuleHandleExW(uint flags, IntPtr address, out IntPtr module);

        [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true)]
        internal static extern IntPtr GetProcAddress(IntPtr module, [MarshalAs(UnmanagedType.LPStr)] string name);
    }
}
