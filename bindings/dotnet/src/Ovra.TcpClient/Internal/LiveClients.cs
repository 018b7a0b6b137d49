namespace Ovra.TcpClient;

/// <summary>
/// The native clients not yet destroyed. The runtime runs no finaliser when
/// the process exits, so a started client that its host never disposed
/// would still have the library's threads calling into the runtime while it
/// shuts down; the ProcessExit handler stops them first. It holds the
/// handles, not the clients, so it keeps no client from being collected.
/// </summary>
internal static class LiveClients
{
    // Guard guards clients and hooked; any thread that creates or destroys a
    // client takes it, and the exit handler.
    private static readonly object Guard = new object();
    private static readonly HashSet<ClientHandle> clients = new HashSet<ClientHandle>();
    private static bool hooked;

    internal static void Add(ClientHandle client)
    {
        lock (Guard)
        {
            if (!hooked)
            {
                AppDomain.CurrentDomain.ProcessExit += (sender, args) => StopAll();
                hooked = true;
            }
            clients.Add(client);
        }
    }

    internal static void Remove(ClientHandle client)
    {
        lock (Guard) clients.Remove(client);
    }

    private static void StopAll()
    {
        ClientHandle[] running;
        lock (Guard)
        {
            running = new ClientHandle[clients.Count];
            clients.CopyTo(running);
        }
        foreach (ClientHandle client in running) client.StopAtExit();
    }
}
