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
#   OUTDIR/nuget/Ovra.TcpClient/                                the NuGet package layout:
#       Ovra.TcpClient.nuspec (release notes: CHANGELOG.md's section of V),
#       README.md, lib/netstandard2.0/Ovra.TcpClient.dll and .xml,
#       build/Ovra.TcpClient.targets (copies the DLL for packages.config),
#       runtimes/win-x64/native/ovra_tcp_client.dll and ovra_batch_relay.dll,
#       runtimes/linux-x64/native/libovra_tcp_client.so and libovra_batch_relay.so
#       (the batched read that TryRead uses; all stripped)
#   OUTDIR/nuget/Ovra.TcpClient.V.nupkg                         that layout as a package
# Every native library is stripped; tests/release/check_wheels.py checks the
# wheels against their tags. The zip entries of the wheels and the .nupkg carry
# SOURCE_DATE_EPOCH (default: the last commit's time) and come in sorted
# order, so that one commit gives the same bytes in any folder at any time.
# Needs python3-build, python3-setuptools, python3-wheel, mono-mcs, zip,
# binutils and binutils-mingw-w64-x86-64; works offline.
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

layout="$outdir/nuget/Ovra.TcpClient"
build_assembly "$layout/lib/netstandard2.0/Ovra.TcpClient.dll"
mkdir -p "$layout/runtimes/win-x64/native" "$layout/runtimes/linux-x64/native" "$layout/build"
# Stripped: the package carries no debugging information (the build trees keep it).
stage_native "$windows_library" "$layout/runtimes/win-x64/native/ovra_tcp_client.dll"
# The name .NET probes for the library "ovra_tcp_client" on Linux.
stage_native "$linux_library" "$layout/runtimes/linux-x64/native/libovra_tcp_client.so"
# The batched read beside it, under the names .NET and mono probe for "ovra_batch_relay".
stage_native "$windows_helper" "$layout/runtimes/win-x64/native/ovra_batch_relay.dll"
stage_native "$linux_helper" "$layout/runtimes/linux-x64/native/libovra_batch_relay.so"
cp "$bindings_dir/dotnet/build/Ovra.TcpClient.targets" "$layout/build/"
cp "$bindings_dir/dotnet/README.md" "$layout/README.md"
# The release notes: this version's section of CHANGELOG.md, as XML text.
notes="$(mktemp "${TMPDIR:-/tmp}/ovra-notes.XXXXXX")"
awk -v heading="## $version" '$0 == heading { found = 1; next } found && /^## / { exit } found' \
    "$repo_dir/CHANGELOG.md" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' >"$notes"
grep -q '[^[:space:]]' "$notes" || bindings_fail "CHANGELOG.md has no section \"## $version\""
sed -e "s/@VERSION@/$version/" -e "/^@RELEASE_NOTES@\$/{r $notes" -e 'd}' \
    "$bindings_dir/dotnet/Ovra.TcpClient.nuspec.in" >"$layout/Ovra.TcpClient.nuspec"
rm -f "$notes"

# A .nupkg is a zip of the layout with the package's content types: entries
# in byte order, each dated SOURCE_DATE_EPOCH (zip stores local time, so UTC
# throughout), no extra fields (-X), no directory entries (-D).
package_stage="$(mktemp -d "${TMPDIR:-/tmp}/ovra-nupkg.XXXXXX")"
cp -r "$layout/." "$package_stage/"
cp "$bindings_dir/dotnet/content_types.xml" "$package_stage/[Content_Types].xml"
normalize_tree "$package_stage"
default_source_date_epoch
find "$package_stage" -exec env TZ=UTC touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$outdir/nuget/Ovra.TcpClient.$version.nupkg"
(cd "$package_stage" && find . -type f -printf '%P\n' | LC_ALL=C sort |
    TZ=UTC zip -qXD -nw "$outdir/nuget/Ovra.TcpClient.$version.nupkg" -@) ||
    bindings_fail "the .nupkg could not be written"
rm -rf "$package_stage"

echo "bindings: artefacts of $version in $outdir:"
(cd "$outdir" && find python nuget -type f | sort | sed 's/^/  /')
