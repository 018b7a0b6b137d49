#!/usr/bin/env bash
# bash bindings/build_artifacts.sh OUTDIR LINUX_BUILD_DIR WINDOWS_BUILD_DIR
#
# The bindings' release artefacts, from a Linux build and a Windows (MinGW-w64)
# build of the library:
#   OUTDIR/python/ovra_tcp_client-V-py3-none-linux_x86_64.whl  (bundles libovra_tcp_client.so.1)
#   OUTDIR/python/ovra_tcp_client-V-py3-none-win_amd64.whl     (bundles ovra_tcp_client.dll)
#   OUTDIR/nuget/Ovra.TcpClient/                                the NuGet package layout:
#       Ovra.TcpClient.nuspec (release notes: CHANGELOG.md's section of V),
#       README.md, lib/netstandard2.0/Ovra.TcpClient.dll and .xml,
#       build/Ovra.TcpClient.targets (copies the DLL for packages.config),
#       runtimes/win-x64/native/ovra_tcp_client.dll,
#       runtimes/linux-x64/native/libovra_tcp_client.so (both stripped)
#   OUTDIR/nuget/Ovra.TcpClient.V.nupkg                         that layout as a package
# Needs python3-build, python3-setuptools, python3-wheel, mono-mcs, zip,
# binutils and binutils-mingw-w64-x86-64; works offline.
set -euo pipefail
# shellcheck source=bindings/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[[ $# -eq 3 ]] || bindings_fail "usage: build_artifacts.sh OUTDIR LINUX_BUILD_DIR WINDOWS_BUILD_DIR"
mkdir -p "$1"
outdir="$(cd "$1" && pwd)"
version="$(release_version)"

linux_library="$(find_built "$2" libovra_tcp_client.so.1)"
windows_library="$(find_built "$3" ovra_tcp_client.dll)"
check_exports "$linux_library" nm -D --defined-only
check_exports "$windows_library" x86_64-w64-mingw32-objdump -p
x86_64-w64-mingw32-objdump -f "$windows_library" | grep -q 'file format pei-x86-64' ||
    bindings_fail "$windows_library is not a 64-bit Windows DLL"
# The packages carry the DLL alone: it may need nothing but the system's DLLs.
foreign="$(x86_64-w64-mingw32-objdump -p "$windows_library" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    grep -viE '^(kernel32|msvcrt|ws2_32|advapi32|ntdll|user32)\.dll$' || true)"
[[ -z "$foreign" ]] || bindings_fail "$windows_library needs DLLs that the packages do not carry: $foreign"

rm -rf "$outdir/python" "$outdir/nuget"
build_wheel linux_x86_64 "$linux_library" "$outdir/python"
build_wheel win_amd64 "$windows_library" "$outdir/python"

layout="$outdir/nuget/Ovra.TcpClient"
build_assembly "$layout/lib/netstandard2.0/Ovra.TcpClient.dll"
mkdir -p "$layout/runtimes/win-x64/native" "$layout/runtimes/linux-x64/native" "$layout/build"
# Stripped: the package carries no debugging information (the build trees keep it).
x86_64-w64-mingw32-strip --strip-unneeded -o "$layout/runtimes/win-x64/native/ovra_tcp_client.dll" \
    "$(readlink -f "$windows_library")"
# The name .NET probes for the library "ovra_tcp_client" on Linux.
strip --strip-unneeded -o "$layout/runtimes/linux-x64/native/libovra_tcp_client.so" "$(readlink -f "$linux_library")"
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

# A .nupkg is a zip of the layout with the package's content types.
package_stage="$(mktemp -d "${TMPDIR:-/tmp}/ovra-nupkg.XXXXXX")"
cp -r "$layout/." "$package_stage/"
cp "$bindings_dir/dotnet/content_types.xml" "$package_stage/[Content_Types].xml"
(cd "$package_stage" && zip -qrXD "$outdir/nuget/Ovra.TcpClient.$version.nupkg" .)
rm -rf "$package_stage"

echo "bindings: artefacts of $version in $outdir:"
(cd "$outdir" && find python nuget -type f | sort | sed 's/^/  /')
