// The test assembly as a program: "--exit-probe KIND PORT" starts a client of
// 127.0.0.1:PORT with the KIND of delivery, waits until it works, and returns
// from Main without disposing it (LifetimeTests checks that the process ends).
using System;
using System.Threading;

namespace Ovra.TcpClient.Tests
{
    public static class ExitProbe
    {
        public static int Main(string[] args)
        {
            if (args.Length != 3 || args[0] != "--exit-probe") return 2;
            ushort port = ushort.Parse(args[2]);
            var seen = new ManualResetEventSlim(false);
            var options = new ClientOptions();
            switch (args[1])
            {
            case "message":
                options.OnMessage = (id, payload) => seen.Set();
                break;
            case "log":
                options.OnLog = (id, level, text) => seen.Set();
                break;
            case "state":
                options.OnState = (id, state, code) => seen.Set();
                break;
            case "all":
                options.OnMessage = (id, payload) => seen.Set();
                options.OnLog = (id, level, text) => {};
                options.OnState = (id, state, code) => {};
                break;
            case "polled":
                break;
            default:
                return 2;
            }
            var client = new Client(new[] {new Endpoint(1, "127.0.0.1", port, ClientTests.Token)}, options);
            client.Start();
            if (args[1] == "polled")
            {
                // One read: the filler thread runs from here on.
                if (client.Read(1, TimeSpan.FromSeconds(30)) != null) seen.Set();
            }
            if (!seen.Wait(TimeSpan.FromSeconds(30))) return 3;
            Console.WriteLine("started, returning from Main");
            GC.KeepAlive(client);
            return 0;
        }
    }
}
