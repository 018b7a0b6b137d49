#!/usr/bin/env bash
# bash bindings/build_artifacts.sh OUTDIR LINUX_BUILD_DIR WINDOWS_BUILD_DIR
#
# The bindings' release artefacts, from a Linux build and a Windows (MinGW-w64)
# build of the library:
#   OUTDIR/python/ovra_tcp_client-V-py3-none-manylinux_2_Y_x86_64.whl
#       (bundles LINUX_BUILD_DIR/wheel/libovra_tcp_client.so.1, the library with
#       libstdc++ linked in, see src/CMakeLists.txt; and libovra_batch_relay.so;
#       2_Y: the glibc they were built against, 2_31 in the release)
#   OUTDIR/python/ovra_tcp_client-V-py3-none-win_amd64.whl     (bundles ovra_tcp_client.dll, ovra_batch_relay.dll)
#   OUTDIR/nuget/Ovra.TcpClient.V.nupkg    from dotnet pack (where dotnet is found):
#       lib/netstandard2.0 and lib/net8.0 Ovra.TcpClient.dll and .xml, README.md,
#       release notes (CHANGELOG.md's section of V), build/Ovra.TcpClient.targets
#       (copies the DLLs for packages.config), runtimes/win-x64/native/
#       ovra_tcp_client.dll and ovra_batch_relay.dll, runtimes/linux-x64/native/
#       libovra_tcp_client.so and libovra_batch_relay.so (all stripped)
#   OUTDIR/nuget/Ovra.TcpClient.V.snupkg   its symbols (the assemblies' PDBs)
# Every native library is stripped; tests/release/check_wheels.py checks the
# wheels against their tags. The zip entries of the wheels carry
# SOURCE_DATE_EPOCH (default: the last commit's time) and come in sorted
# order, the .nupkg's carry it in NuGet's order, so that one commit gives the
# same bytes in any folder at any time.
# Needs python3-build, python3-setuptools, python3-wheel, zip, binutils and
# binutils-mingw-w64-x86-64, and dotnet for the .nupkg (its restore asks the
# configured NuGet source for System.Memory, Microsoft.Bcl.AsyncInterfaces and
# the PublicApiAnalyzers, or finds them in the local package cache).
set -euo pipefail
# shellcheck source=bindings/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[[ $# -eq 3 ]] || bindings_fail "usage: build_artifacts.sh OUTDIR LINUX_BUILD_DIR WINDOWS_BUILD_DIR"
mkdir -p "$1"
outdir="$(cd "$1" && pwd)"
version="$(release_version)"

linux_library="$2/wheel/libovra_tcp_client.so.1"
[[ -f "$linux_library" ]] || bindings_fail "no $linux_library (the wheel's library; built by a Linux GCC tree)"
windows_library="$(find_built "$3" ovra_tcp_client.dll)"
linux_helper="$(find_built "$2" libovra_batch_relay.so)"
# The manylinux tag of the Linux libraries: that of the C library they were
# built against, OVRA_LINUX_GLIBC (scripts/release.sh: 2.31, its Debian 11
# build); unset, the newest GLIBC_2.Y that either needs (a Debian 12 tree:
# 2.36, for arc4random, which its libstdc++ brings in). They need no
# libstdc++ of the system; check_wheels.py checks the tag below.
glibc="${OVRA_LINUX_GLIBC:-$(objdump -T "$linux_library" "$linux_helper" | grep -oE '\(GLIBC_2\.[0-9]+\)' |
    tr -d '()' | sed 's/^GLIBC_//' | sort -uV | tail -n 1)}"
[[ "$glibc" =~ ^2\.([0-9]+)$ ]] || bindings_fail "no glibc version for $linux_library ('$glibc')"
linux_platform="manylinux_2_${BASH_REMATCH[1]}_x86_64"
windows_helper="$(find_built "$3" ovra_batch_relay.dll)"
check_exports "$linux_library" nm -D --defined-only
check_exports "$windows_library" x86_64-w64-mingw32-objdump -p
x86_64-w64-mingw32-objdump -f "$windows_library" | grep -q 'file format pei-x86-64' ||
    bindings_fail "$windows_library is not a 64-bit Windows DLL"
# The packages carry the DLL alone: it may need nothing but the system's DLLs.
for dll in "$windows_library" "$windows_helper"; do
    foreign="$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        grep -viE '^(kernel32|msvcrt|ws2_32|advapi32|ntdll|user32)\.dll$' || true)"
    [[ -z "$foreign" ]] || bindings_fail "$dll needs DLLs that the packages do not carry: $foreign"
done

rm -rf "$outdir/python" "$outdir/nuget"
build_wheel "$linux_platform" "$linux_library" "$outdir/python" "$linux_helper"
build_wheel win_amd64 "$windows_library" "$outdir/python" "$windows_helper"
"$python" "$repo_dir/tests/release/check_wheels.py" --license "$repo_dir/LICENSE" "$outdir"/python/*.whl ||
    bindings_fail "a wheel does not fit its tag"

# The NuGet package, made by dotnet pack from bindings/dotnet/src/Ovra.TcpClient
# with the stripped native libraries and this version's section of
# CHANGELOG.md as its release notes. NuGet dates its entries SOURCE_DATE_EPOCH;
# the project's PathMap keeps the build's folders out of the assemblies.
if command -v dotnet >/dev/null; then
    pack="$(mktemp -d "${TMPDIR:-/tmp}/ovra-nupkg.XXXXXX")"
    mkdir -p "$pack/linux-x64" "$pack/win-x64" "$outdir/nuget"
    # Stripped: the package carries no debugging information (the build trees keep it).
    # The names .NET probes for "ovra_tcp_client" and "ovra_batch_relay".
    stage_native "$linux_library" "$pack/linux-x64/libovra_tcp_client.so"
    stage_native "$linux_helper" "$pack/linux-x64/libovra_batch_relay.so"
    stage_native "$windows_library" "$pack/win-x64/ovra_tcp_client.dll"
    stage_native "$windows_helper" "$pack/win-x64/ovra_batch_relay.dll"
    awk -v heading="## $version" '$0 == heading { found = 1; next } found && /^## / { exit } found' \
        "$repo_dir/CHANGELOG.md" >"$pack/notes.md"
    grep -q '[^[:space:]]' "$pack/notes.md" || bindings_fail "CHANGELOG.md has no section \"## $version\""
    default_source_date_epoch
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
        dotnet pack "$bindings_dir/dotnet/src/Ovra.TcpClient/Ovra.TcpClient.csproj" -c Release \
        --artifacts-path "$pack/artifacts" -p:ContinuousIntegrationBuild=true \
        -p:OvraLinuxNativeDir="$pack/linux-x64" -p:OvraWindowsNativeDir="$pack/win-x64" \
        -p:OvraReleaseNotesFile="$pack/notes.md" -p:OvraPackageOutput="$outdir/nuget" >"$pack/pack.log" 2>&1 ||
        { cat "$pack/pack.log" >&2; bindings_fail "dotnet pack failed"; }
    [[ -f "$outdir/nuget/Ovra.TcpClient.$version.nupkg" ]] || bindings_fail "dotnet pack made no Ovra.TcpClient.$version.nupkg"
    rm -rf "$pack"
else
    echo "bindings: dotnet not found: the .NET steps are skipped (no .nupkg)"
fi

echo "bindings: artefacts of $version in $outdir:"
made=(python)
[[ -d "$outdir/nuget" ]] && made+=(nuget)
(cd "$outdir" && find "${made[@]}" -type f | sort | sed 's/^/  /')
