#!/usr/bin/env bash
# The release's .nupkg as its users get it:
#
#   nuget_consumer.sh DIST_DIR SOURCE_DIR WORK_DIR SAMPLE_SERVER
#
# 0. Its parts: _rels/.rels, [Content_Types].xml and the core properties as
#    NuGet writes them, the nuspec's metadata and dependencies, and a
#    netstandard2.0 assembly that references netstandard and System.Memory.
# 1. A project made with `dotnet new console` takes Ovra.TcpClient from
#    DIST_DIR/nuget with `dotnet add package --source` (a package cache of its
#    own, so that no earlier copy of the version is used), builds, and runs
#    against SAMPLE_SERVER on 127.0.0.1: ReadAllAsync in order, OnMessage, the
#    native libraries found through runtimes/linux-x64/native.
# 2. Debian's nuget client installs it from DIST_DIR/nuget with
#    `nuget install packages.config -Source` (a packages.config project's
#    way; Debian's NuGet 2.8 cannot read the System.Memory package that the
#    netstandard2.0 group depends on, and a packages.config install takes the
#    listed packages only), with the files such a project uses.
# Where dotnet is missing it says so and passes.
set -euo pipefail

dist="$(cd "$1" && pwd)" source_dir="$(cd "$2" && pwd)" work_dir="$3" server="$4"
fail() { echo "nuget_consumer: $*" >&2; exit 1; }
step() { echo "-- $*"; }
if ! command -v dotnet >/dev/null; then
    echo "nuget_consumer: dotnet not found: the .NET steps are skipped"
    exit 0
fi
# shellcheck source=scripts/lib/packages.sh
source "$source_dir/scripts/lib/packages.sh"
ovra_require_packages nuget unzip binutils || fail "Debian's nuget client, unzip or binutils is missing"
version_of() { awk -v part="$1" '$1 == "#define" && $2 == "OVRA_TCP_CLIENT_VERSION_" part { print $3 }' \
    "$source_dir/include/ovra_tcp_client_version.h"; }
version="$(version_of MAJOR).$(version_of MINOR).$(version_of PATCH)"
package="$dist/nuget/Ovra.TcpClient.$version.nupkg"
[[ -f "$package" ]] || fail "no $package"
rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
export NUGET_PACKAGES="$work_dir/packages"

server_pid=""
trap '[[ -z "$server_pid" ]] || kill "$server_pid" 2>/dev/null || true' EXIT
"$server" --address 127.0.0.1 --port 0 --quiet --rate 0 --count 5000 --size 32 --token-bytes 5 \
    --ready-file "$work_dir/ready" >/dev/null &
server_pid=$!

step "the package's parts"
mkdir -p "$work_dir/unpacked"
unzip -q "$package" -d "$work_dir/unpacked"
for part in _rels/.rels '[Content_Types].xml' Ovra.TcpClient.nuspec README.md; do
    [[ -f "$work_dir/unpacked/$part" ]] || fail "the package has no $part"
done
ls "$work_dir"/unpacked/package/services/metadata/core-properties/*.psmdcp >/dev/null 2>&1 ||
    fail "the package has no core properties"
nuspec="$work_dir/unpacked/Ovra.TcpClient.nuspec"
for needed in '<license type="expression">MIT</license>' '<readme>README.md</readme>' '<releaseNotes>' '<tags>' \
    '<dependency id="System.Memory"' '<dependency id="Microsoft.Bcl.AsyncInterfaces"'; do
    grep -qF "$needed" "$nuspec" || fail "the nuspec has no $needed"
done
# The netstandard2.0 assembly takes Span<T> from System.Memory, as a .NET
# Standard library does, not from a runtime's mscorlib.
references="$(strings "$work_dir/unpacked/lib/netstandard2.0/Ovra.TcpClient.dll")"
grep -qx netstandard <<<"$references" && grep -qx System.Memory <<<"$references" ||
    fail "lib/netstandard2.0/Ovra.TcpClient.dll does not reference netstandard and System.Memory"
! grep -qx mscorlib <<<"$references" || fail "lib/netstandard2.0/Ovra.TcpClient.dll references mscorlib"
echo "   _rels, content types, core properties, nuspec metadata, netstandard2.0 references"

step "dotnet new console, dotnet add package --source $dist/nuget"
app="$work_dir/app"
(
    dotnet new console -o "$app" -n Consumer >/dev/null &&
        cd "$app" && dotnet add package Ovra.TcpClient --version "$version" --source "$dist/nuget"
) >"$work_dir/add.log" 2>&1 || { cat "$work_dir/add.log"; fail "the package could not be added"; }
grep -q "PackageReference Include=\"Ovra.TcpClient\" Version=\"$version\"" "$app/Consumer.csproj" ||
    fail "the project does not reference Ovra.TcpClient $version"
cat >"$app/Program.cs" <<'EOF_PROGRAM'
using System.Text;
using Ovra.TcpClient;

int port = int.Parse(File.ReadAllText(args[0]).Split(' ')[0]);
var endpoints = new[] { new Endpoint(1, "127.0.0.1", port, Encoding.ASCII.GetBytes("token")) };
long next = 1;
await using (var client = new Client(endpoints, new ClientOptions { QueueFullPolicy = QueueFullPolicy.Block }))
{
    client.Start();
    await foreach (byte[] message in client.ReadAllAsync(1))
    {
        if (!Encoding.ASCII.GetString(message).StartsWith($"message {next} ")) throw new Exception($"not message {next}");
        if (next++ == 5000) client.Stop();
    }
    Console.WriteLine($"ReadAllAsync: {next - 1} in order, delivered {client.GetStats(1).MessagesDelivered}");
}
long called = 0;
var options = new ClientOptions { OnMessage = (id, payload) => Interlocked.Increment(ref called) };
using (var client = new Client(endpoints, options))
{
    client.Start();
    var clock = System.Diagnostics.Stopwatch.StartNew();
    while (Interlocked.Read(ref called) == 0 && clock.Elapsed < TimeSpan.FromSeconds(30)) Thread.Sleep(10);
    Console.WriteLine(Interlocked.Read(ref called) > 0 ? "OnMessage: called" : "OnMessage: never called");
}
EOF_PROGRAM
for waited in $(seq 100); do [[ -s "$work_dir/ready" ]] && break; sleep 0.1; done
(cd "$app" && timeout 300 dotnet build -c Release -o "$app/out" && timeout 120 dotnet out/Consumer.dll "$work_dir/ready") \
    >"$work_dir/run.log" 2>&1 || { cat "$work_dir/run.log"; fail "the console project did not build or run"; }
grep -qx 'ReadAllAsync: 5000 in order, delivered 5000' "$work_dir/run.log" &&
    grep -qx 'OnMessage: called' "$work_dir/run.log" || { cat "$work_dir/run.log"; fail "the console project's output"; }
[[ -f "$app/out/runtimes/linux-x64/native/libovra_tcp_client.so" ]] ||
    fail "the build did not take the native library from runtimes/linux-x64/native"
grep -E '^(ReadAllAsync|OnMessage):' "$work_dir/run.log" | sed 's/^/   /'

step "Debian's nuget install packages.config -Source $dist/nuget"
mkdir -p "$work_dir/legacy"
cat >"$work_dir/legacy/packages.config" <<EOF_CONFIG
<?xml version="1.0" encoding="utf-8"?>
<packages>
  <package id="Ovra.TcpClient" version="$version" targetFramework="net48" />
</packages>
EOF_CONFIG
(cd "$work_dir/legacy" && timeout 300 nuget install packages.config -Source "$dist/nuget" -OutputDirectory packages \
    -NonInteractive </dev/null) >"$work_dir/nuget.log" 2>&1 || { cat "$work_dir/nuget.log"; fail "nuget install failed"; }
installed="$work_dir/legacy/packages/Ovra.TcpClient.$version"
for file in lib/netstandard2.0/Ovra.TcpClient.dll build/Ovra.TcpClient.targets \
    runtimes/win-x64/native/ovra_tcp_client.dll runtimes/win-x64/native/ovra_batch_relay.dll \
    runtimes/linux-x64/native/libovra_tcp_client.so runtimes/linux-x64/native/libovra_batch_relay.so; do
    [[ -f "$installed/$file" ]] || { cat "$work_dir/nuget.log"; fail "nuget install gave no $file"; }
done
echo "   installed $(find "$installed" -type f | wc -l) files"
echo "nuget_consumer: passed"
