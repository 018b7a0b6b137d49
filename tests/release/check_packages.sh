#!/usr/bin/env bash
# Checks the packages that scripts/release.sh made, and uses them as a host
# developer would:
#
#   check_packages.sh DIST_DIR SOURCE_DIR WORK_DIR
#
# Windows zip: every file it must hold, stripped binaries, the DLL's separate
#   debug information and its link, its matching PDB, the version resource naming the license,
#   the .def and both import libraries naming the twelve functions, no MinGW
#   runtime DLL imported.
# Linux tar.gz: its layout, SONAME, stripped binaries; unpacked, README's
#   pkg-config host and the examples' commands (README) build against it and
#   run against its own sample server on 127.0.0.1.
# Linux .deb (only as root): installed with dpkg, the examples built against
#   the installed files with find_package and with pkg-config and run against
#   the installed sample server, then removed again, whatever happened.
set -euo pipefail

dist="$1" source_dir="$2" work_dir="$3"
fail() { echo "check_packages: $*" >&2; exit 1; }
step() { echo "-- $*"; }
here="$source_dir/tests/release"

version_of() { awk -v part="$1" '$1 == "#define" && $2 == "OVRA_TCP_CLIENT_VERSION_" part { print $3 }' \
    "$source_dir/include/ovra_tcp_client_version.h"; }
version="$(version_of MAJOR).$(version_of MINOR).$(version_of PATCH)"
major="$(version_of MAJOR)"

rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)" dist="$(cd "$dist" && pwd)" source_dir="$(cd "$source_dir" && pwd)"

# The twelve functions the header declares, one per line, sorted.
mapfile -t declared < <(sed -n 's/^OVRA_TCP_CLIENT_API [^(]*[ *]\(ovra_client_[a-z_]*\)(.*/\1/p' \
    "$source_dir/include/ovra_tcp_client.h" | sort)
[[ ${#declared[@]} -eq 12 ]] || fail "the header declares ${#declared[@]} functions"

# readme_block NAME OUTPUT: a documented block of README.md, as written.
readme_block() {
    cmake -DREADME="$source_dir/README.md" -DNAME="$1" -DOUTPUT="$2" -P "$here/readme_block.cmake"
}
# with_prefix BLOCK PREFIX: the block with its "prefix=..." line naming PREFIX.
with_prefix() {
    sed "s|^prefix=[^ ]*|prefix=$2|" "$1"
}

# ---------------------------------------------------------------------------
step "Windows zip"
zip="$dist/ovra_tcp_client-$version-windows-x64.zip"
[[ -f "$zip" ]] || fail "no $zip"
unzip -q "$zip" -d "$work_dir/zip"
root="$work_dir/zip/ovra_tcp_client-$version-windows-x64"
for file in bin/ovra_tcp_client.dll bin/ovra_tcp_client.dll.debug bin/ovra_tcp_client.pdb bin/ovra_demo.exe bin/ovra_sample_server.exe \
    lib/libovra_tcp_client.dll.a lib/ovra_tcp_client.lib lib/ovra_tcp_client.def \
    include/ovra_tcp_client.h include/ovra_tcp_client_version.h \
    lib/cmake/ovra_tcp_client/ovra_tcp_clientConfig.cmake lib/cmake/ovra_tcp_client/ovra_tcp_clientConfigVersion.cmake \
    lib/cmake/ovra_tcp_client/ovra_tcp_clientTargets.cmake lib/pkgconfig/ovra_tcp_client.pc \
    LICENSE CHANGELOG.md README.md docs/guide.md; do
    [[ -f "$root/$file" ]] || fail "the zip has no $file"
done
cmp -s "$root/LICENSE" "$source_dir/LICENSE" || fail "the zip's LICENSE is not the project's"

sections() { x86_64-w64-mingw32-objdump -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }
for program in bin/ovra_tcp_client.dll bin/ovra_demo.exe bin/ovra_sample_server.exe; do
    if sections "$root/$program" | grep -q '^\.debug_'; then fail "$program is not stripped"; fi
    imports="$(x86_64-w64-mingw32-objdump -p "$root/$program" | awk '/DLL Name:/ { print $3 }')"
    if grep -qiE 'libstdc|libgcc|libwinpthread' <<<"$imports"; then fail "$program imports a MinGW runtime DLL"; fi
done
sections "$root/bin/ovra_tcp_client.dll.debug" | grep -q '^\.debug_info$' ||
    fail "ovra_tcp_client.dll.debug holds no DWARF"
link="$(x86_64-w64-mingw32-objcopy --dump-section .gnu_debuglink=/dev/stdout "$root/bin/ovra_tcp_client.dll" \
    /dev/null 2>/dev/null | tr -d '\0' | head -c 64 || true)"
[[ "$link" == ovra_tcp_client.dll.debug* ]] || fail "the DLL's debug link names '$link'"
# A debugger following the link finds the DLL's compilation units.
units="$(x86_64-w64-mingw32-objdump --dwarf=follow-links --dwarf=info "$root/bin/ovra_tcp_client.dll" 2>/dev/null |
    grep -c 'DW_AT_producer' || true)"
[[ "$units" -gt 0 ]] || fail "the DLL's debug link does not lead to its DWARF"

# The PDB is the shipped DLL's own (GUID and age of its CodeView record).
bash "$here/check_pdb.sh" "$root/bin/ovra_tcp_client.dll" "$root/bin/ovra_tcp_client.pdb"

# The version resource's strings are UTF-16.
resource="$(strings -el "$root/bin/ovra_tcp_client.dll")"
for expected in CompanyName "the ovra_tcp_client authors" ProductName FileDescription LegalCopyright \
    "MIT License" "$version"; do
    grep -qF "$expected" <<<"$resource" || fail "the DLL's version resource lacks '$expected'"
done
grep -A1 -x LegalCopyright <<<"$resource" | grep -q 'MIT License' ||
    fail "LegalCopyright does not name the MIT License"

mapfile -t defined < <(awk '$1 ~ /^ovra_client_/ { print $1 }' "$root/lib/ovra_tcp_client.def" | sort)
[[ "${defined[*]}" == "${declared[*]}" ]] || fail "the .def lists '${defined[*]}'"
mapfile -t named < <(llvm-nm "$root/lib/ovra_tcp_client.lib" | awk '$2 == "T" && $3 ~ /^ovra_client_/ { print $3 }' | sort -u)
[[ "${named[*]}" == "${declared[*]}" ]] || fail "ovra_tcp_client.lib names '${named[*]}'"
echo "   llvm-nm lib/ovra_tcp_client.lib: ${#named[@]} functions: ${named[*]}"

# ---------------------------------------------------------------------------
step "Linux tar.gz"
tarball="$dist/ovra_tcp_client-$version-linux-$(uname -m).tar.gz"
[[ -f "$tarball" ]] || fail "no $tarball"
mkdir -p "$work_dir/tar"
tar -xzf "$tarball" -C "$work_dir/tar"
prefix="$work_dir/tar/ovra_tcp_client-$version-linux-$(uname -m)"
for file in "lib/libovra_tcp_client.so.$version" bin/ovra_demo bin/ovra_sample_server \
    include/ovra_tcp_client.h include/ovra_tcp_client_version.h \
    lib/cmake/ovra_tcp_client/ovra_tcp_clientConfig.cmake lib/pkgconfig/ovra_tcp_client.pc \
    share/doc/ovra_tcp_client/LICENSE share/doc/ovra_tcp_client/CHANGELOG.md share/doc/ovra_tcp_client/docs/guide.md; do
    [[ -f "$prefix/$file" ]] || fail "the tar.gz has no $file"
done
[[ "$(readlink "$prefix/lib/libovra_tcp_client.so.$major")" == "libovra_tcp_client.so.$version" ]] ||
    fail "the tar.gz's libovra_tcp_client.so.$major link is wrong"
soname="$(readelf -d "$prefix/lib/libovra_tcp_client.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ "$soname" == "libovra_tcp_client.so.$major" ]] || fail "SONAME is '$soname'"
for program in "lib/libovra_tcp_client.so.$version" bin/ovra_demo bin/ovra_sample_server; do
    if readelf -S "$prefix/$program" | grep -qE '\.debug_|\.symtab'; then fail "$program is not stripped"; fi
done
# The unpacked demo finds the unpacked library by its rpath.
ldd "$prefix/bin/ovra_demo" | grep -qF "$prefix/bin/../lib/libovra_tcp_client.so.$major" ||
    fail "the unpacked ovra_demo does not load the unpacked library"

step "README: the pkg-config host against the unpacked tar.gz"
mkdir -p "$work_dir/pkg_config_host"
readme_block host.c "$work_dir/pkg_config_host/host.c"
readme_block pkg-config-host "$work_dir/pkg_config_host/block.sh"
with_prefix "$work_dir/pkg_config_host/block.sh" "$prefix" >"$work_dir/pkg_config_host/run.sh"
(cd "$work_dir/pkg_config_host" && env -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH bash -euo pipefail run.sh) ||
    fail "README's pkg-config host does not build as written"
env -u LD_LIBRARY_PATH bash "$here/serve_and_run.sh" "$work_dir/pkg_config_host/serve" \
    "$prefix/bin/ovra_sample_server" -- "$work_dir/pkg_config_host/host"

step "README: the examples' commands against the unpacked tar.gz"
readme_block examples "$work_dir/examples.sh"
with_prefix "$work_dir/examples.sh" "$prefix" >"$work_dir/examples_run.sh"
(
    cd "$source_dir"
    rm -rf build-examples build-examples-make
    trap 'rm -rf build-examples build-examples-make' EXIT
    env -u PKG_CONFIG_PATH bash -euo pipefail "$work_dir/examples_run.sh" >"$work_dir/examples.log" 2>&1 ||
        { cat "$work_dir/examples.log"; exit 1; }
    for program in build-examples/polling_host build-examples/callback_host; do
        bash "$here/serve_and_run.sh" "$work_dir/examples_serve" "$prefix/bin/ovra_sample_server" -- \
            "$program" 127.0.0.1 @PORT@ 5 >/dev/null || exit 1
    done
    for program in build-examples-make/polling_host build-examples-make/callback_host; do
        LD_LIBRARY_PATH="$prefix/lib" bash "$here/serve_and_run.sh" "$work_dir/examples_serve" \
            "$prefix/bin/ovra_sample_server" -- "$program" 127.0.0.1 @PORT@ 5 >/dev/null || exit 1
    done
) || fail "the examples' commands of README do not work as written"

# ---------------------------------------------------------------------------
deb="$dist/ovra-tcp-client_${version}_amd64.deb"
[[ -f "$deb" ]] || fail "no $deb"
deb_files="$(dpkg-deb -c "$deb")"
for file in "./usr/lib/libovra_tcp_client.so.$version" ./usr/include/ovra_tcp_client.h ./usr/bin/ovra_demo \
    ./usr/bin/ovra_sample_server ./usr/lib/cmake/ovra_tcp_client/ovra_tcp_clientConfig.cmake \
    ./usr/lib/pkgconfig/ovra_tcp_client.pc ./usr/share/doc/ovra_tcp_client/LICENSE; do
    grep -qF " $file" <<<"$deb_files" || fail "the .deb has no $file"
done
if [[ $EUID -ne 0 ]]; then
    echo "check_packages: .deb not installed (needs root)"
    echo "check_packages: passed"
    exit 0
fi
step "Linux .deb: dpkg -i, examples against /usr, dpkg --purge"
remove_package() { dpkg --purge ovra-tcp-client >"$work_dir/dpkg-r.log" 2>&1 || cat "$work_dir/dpkg-r.log" >&2; }
trap remove_package EXIT
dpkg -i "$deb" >"$work_dir/dpkg-i.log" 2>&1 || { cat "$work_dir/dpkg-i.log"; fail "dpkg -i failed"; }
[[ -f "/usr/lib/libovra_tcp_client.so.$version" && -x /usr/bin/ovra_sample_server ]] ||
    fail "the .deb did not install the library and the sample server"
cmake -S "$source_dir/examples" -B "$work_dir/deb_find_package" -DCMAKE_BUILD_TYPE=Release \
    >"$work_dir/deb_find_package.log" 2>&1 &&
    cmake --build "$work_dir/deb_find_package" >>"$work_dir/deb_find_package.log" 2>&1 ||
    { cat "$work_dir/deb_find_package.log"; fail "find_package against the installed .deb failed"; }
mkdir -p "$work_dir/deb_pkg_config"
env -u PKG_CONFIG_PATH make -C "$source_dir/examples/pkg-config" BUILD_DIR="$work_dir/deb_pkg_config" \
    >"$work_dir/deb_pkg_config.log" 2>&1 ||
    { cat "$work_dir/deb_pkg_config.log"; fail "pkg-config against the installed .deb failed"; }
for program in deb_find_package/polling_host deb_find_package/callback_host \
    deb_pkg_config/polling_host deb_pkg_config/callback_host; do
    env -u LD_LIBRARY_PATH bash "$here/serve_and_run.sh" "$work_dir/deb_serve" /usr/bin/ovra_sample_server -- \
        "$work_dir/$program" 127.0.0.1 @PORT@ 5 >/dev/null || fail "$program against the installed .deb failed"
done
# The guide's run of the installed demo against the installed server, as written.
mkdir -p "$work_dir/deb_demo"
cmake -DREADME="$source_dir/docs/guide.md" -DNAME=demo-and-server -DOUTPUT="$work_dir/deb_demo/run.sh" \
    -P "$here/readme_block.cmake"
(cd "$work_dir/deb_demo" && timeout 120 bash -euo pipefail run.sh) >"$work_dir/deb_demo.log" 2>&1 ||
    { cat "$work_dir/deb_demo.log"; fail "the guide's demo run fails with the installed .deb"; }
for id in 0 1 2; do
    grep -qE "^client=$id messages=[1-9]" "$work_dir/deb_demo.log" ||
        { cat "$work_dir/deb_demo.log"; fail "the installed demo received nothing on endpoint $id"; }
done
trap - EXIT
dpkg --purge ovra-tcp-client >"$work_dir/dpkg-r.log" 2>&1 || { cat "$work_dir/dpkg-r.log"; fail "dpkg --purge failed"; }
[[ ! -e "/usr/lib/libovra_tcp_client.so.$version" && ! -e /usr/include/ovra_tcp_client.h ]] ||
    fail "dpkg --purge left files behind"
dpkg-query -W ovra-tcp-client >/dev/null 2>&1 && fail "dpkg still knows ovra-tcp-client after the purge"
echo "check_packages: passed"
