#!/usr/bin/env bash
# bash bindings/dotnet/bench/bench.sh BUILD_DIR [Bench options]
#
# The .NET benchmark (not a test): builds native_rates against BUILD_DIR's
# library (cc) and the benchmark (dotnet, Release, net10.0, CoreCLR), and
# runs it against BUILD_DIR's ovra_bench_sender, with the C library's rates
# measured on the same .so in the same run. Prints Markdown tables.
# Use a Release build (-DCMAKE_BUILD_TYPE=Release) for figures.
set -euo pipefail
# shellcheck source=bindings/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../common.sh"

[[ $# -ge 1 ]] || bindings_fail "usage: bench.sh BUILD_DIR [--reps R] [--sizes 16,100,1000] [--scale S] [--targets ...]"
command -v dotnet >/dev/null || bindings_fail "dotnet not found: the .NET benchmark needs the .NET SDK"
build_dir="$(cd "$1" && pwd)"
shift
library="$(find_built "$build_dir" libovra_tcp_client.so.1)"
sender="$(find_built "$build_dir" ovra_bench_sender)"
helper="$(find_built "$build_dir" libovra_batch_relay.so)"
work="$(mktemp -d "${TMPDIR:-/tmp}/ovra-dotnet-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The .so name that .NET probes for and the link, the SONAME for native_rates at run time.
mkdir -p "$work/out"
cp -L "$library" "$work/out/libovra_tcp_client.so"
cp -L "$library" "$work/libovra_tcp_client.so"
cp -L "$library" "$work/libovra_tcp_client.so.1"
# The batch helper, beside the library as the package carries it.
cp -L "$helper" "$work/out/libovra_batch_relay.so"
cc -O2 -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -I"$repo_dir/include" \
    -o "$work/native_rates" "$bindings_dir/dotnet/bench/native_rates.c" -L"$work" -lovra_tcp_client \
    -Wl,-rpath,"$work"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet build "$bindings_dir/dotnet/bench/Ovra.TcpClient.Bench.csproj" \
    -c Release -o "$work/out" --artifacts-path "$work/artifacts" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; bindings_fail "the benchmark did not build"; }
echo "library: $library; .NET $(dotnet --list-runtimes | sed -n 's/^Microsoft.NETCore.App \([^ ]*\).*/\1/p' | tail -n 1) (CoreCLR)"
(cd "$work/out" && dotnet Ovra.TcpClient.Bench.dll "$sender" "$work/native_rates" "$@")
