#!/usr/bin/env bash
# bash bindings/dotnet/bench/bench.sh BUILD_DIR [Bench.exe options]
#
# The .NET benchmark (not a test): builds native_rates against BUILD_DIR's
# library (cc), Ovra.TcpClient.dll and Bench.exe (mcs), and runs Bench.exe
# under mono against BUILD_DIR's ovra_bench_sender. Prints a Markdown table.
# Use a Release build (-DCMAKE_BUILD_TYPE=Release) for figures.
set -euo pipefail
# shellcheck source=bindings/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../common.sh"

[[ $# -ge 1 ]] || bindings_fail "usage: bench.sh BUILD_DIR [--reps R] [--sizes 16,100,1000] [--scale S]"
build_dir="$(cd "$1" && pwd)"
shift
library="$(find_built "$build_dir" libovra_tcp_client.so.1)"
sender="$(find_built "$build_dir" ovra_bench_sender)"
helper="$(find_built "$build_dir" libovra_batch_relay.so)"
work="$(mktemp -d "${TMPDIR:-/tmp}/ovra-dotnet-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The .so name for mono and the link, the SONAME for native_rates at run time.
cp -L "$library" "$work/libovra_tcp_client.so"
cp -L "$library" "$work/libovra_tcp_client.so.1"
# The batch helper, beside the library as the package carries it.
cp -L "$helper" "$work/libovra_batch_relay.so"
cc -O2 -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -I"$repo_dir/include" \
    -o "$work/native_rates" "$bindings_dir/dotnet/bench/native_rates.c" -L"$work" -lovra_tcp_client \
    -Wl,-rpath,"$work"
build_assembly "$work/Ovra.TcpClient.dll"
mcs -optimize+ -unsafe -warnaserror+ -warn:4 -nologo -out:"$work/Bench.exe" -r:"$work/Ovra.TcpClient.dll" \
    "$bindings_dir/dotnet/bench/Bench.cs"
echo "library: $library; $(mono --version | head -n 1)"
(cd "$work" && mono Bench.exe "$sender" "$work/native_rates" "$@")
