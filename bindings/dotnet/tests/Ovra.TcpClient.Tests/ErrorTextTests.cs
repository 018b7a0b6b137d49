// OvraException.Describe against the Python package's error_text, byte for
// byte: every code of either table, the result codes and some unknown codes.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using Xunit;

namespace Ovra.TcpClient.Tests
{
    public sealed class ErrorTextTests
    {
        private static readonly int[] Unknown = {int.MinValue, -9, 4, 7, 9, 10000, 10003, 11004, 12345, int.MaxValue};

        // Python's table and texts, from the package's source in the repository
        // (OVRA_REPO_DIR), loading the library that OVRA_TCP_CLIENT_LIBRARY names.
        private static string Python(string script, string input)
        {
            string? repo = Environment.GetEnvironmentVariable("OVRA_REPO_DIR");
            if (string.IsNullOrEmpty(repo)) throw new TestFailure("OVRA_REPO_DIR is not set");
            var start = new ProcessStartInfo("python3", "-c \"" + script + "\"") {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                StandardOutputEncoding = Encoding.UTF8,
            };
            start.Environment["PYTHONPATH"] = Path.Combine(repo, "bindings", "python", "src");
            start.Environment["PYTHONDONTWRITEBYTECODE"] = "1";
            // The library beside the tests, unless the environment names one.
            if (string.IsNullOrEmpty(Environment.GetEnvironmentVariable("OVRA_TCP_CLIENT_LIBRARY")))
                start.Environment["OVRA_TCP_CLIENT_LIBRARY"] =
                    Path.Combine(AppContext.BaseDirectory, "libovra_tcp_client.so");
            using (Process python = Process.Start(start)!)
            {
                python.StandardInput.Write(input);
                python.StandardInput.Close();
                string output = python.StandardOutput.ReadToEnd();
                Check.True(python.WaitForExit(Timing.Bound(60)), "python ended");
                Check.Equal(0, python.ExitCode, "python's status");
                return output;
            }
        }

        [Fact]
        public void DescribeGivesPythonsTextForEveryCode()
        {
            string table = Python("from ovra_tcp_client._errors import _SOCKET_CODES; print(*sorted(_SOCKET_CODES))", "");
            var codes = new SortedSet<int>(table.Split((char[]?)null, StringSplitOptions.RemoveEmptyEntries).Select(int.Parse));
            int pythonTable = codes.Count;
            codes.UnionWith(Codes.TableCodes);
            codes.UnionWith(Enumerable.Range(-8, 12));
            codes.UnionWith(Unknown);
            string texts = Python("import sys; from ovra_tcp_client import error_text; " +
                                  "sys.stdout.write(''.join(error_text(int(c)) + '\\n' for c in sys.stdin.read().split()))",
                                  string.Join(" ", codes));
            string[] lines = texts.Split('\n');
            Check.Equal(codes.Count + 1, lines.Length, "one line per code");
            int i = 0;
            foreach (int code in codes) Check.Equal(lines[i++], OvraException.Describe(code), "code " + code);
            Check.Equal(pythonTable, Codes.TableCodes.Count(), "both tables have the same codes");
        }
    }
}
