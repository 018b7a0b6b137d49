#!/usr/bin/env bash
# Checks the packages that scripts/release.sh made, and uses them as a host
# developer would:
#
#   check_packages.sh DIST_DIR SOURCE_DIR WORK_DIR
#
# Windows zip: every file it must hold, stripped binaries, the DLL's separate
#   debug information and its link, its stack protector, ASLR and NX, its matching PDB, the version resource naming the license,
#   the .def and both import libraries naming the twelve functions, no MinGW
#   runtime DLL imported.
# Linux tar.gz: its layout, SONAME, stripped binaries; unpacked, README's
#   pkg-config host and the examples' commands (README) build against it and
#   run against its own sample server on 127.0.0.1.
# Linux binaries: Debian's hardening in every one (full RELRO, BIND_NOW, the
#   stack protector, a checked libc function where the compiler emits any,
#   PIE programs); those of the tar.gz, the wheel and the .nupkg need glibc
#   2.31 at most and no C++ runtime of the system (objdump -T).
# Linux .debs (libovra-tcp-client1, libovra-tcp-client-dev,
#   ovra-tcp-client-tools): their files in the multiarch directory, Multi-Arch,
#   the symbols file against the library (dpkg-gensymbols), the .pc's plain
#   flags, lintian (no error, no warning without an override, no hardening
#   or symbols tag shown); then, only as root, installed with
#   dpkg, README's host and the examples built against the installed files
#   with find_package and with pkg-config and run against the installed
#   sample server, removed with dpkg -r (nothing may stay behind) and purged,
#   whatever happened.
set -euo pipefail
# No "producer | grep -q": grep -q leaves at the first match, and a producer
# that writes on ends by SIGPIPE, which pipefail makes a failure now and then
# (ldd, 4 times in 300 on a loaded core). grep >/dev/null reads to the end.

dist="$1" source_dir="$2" work_dir="$3"
fail() { echo "check_packages: $*" >&2; exit 1; }
# What the checks run: the hosts' builds, the zip's and the DLL's readers, lintian.
# shellcheck source=scripts/lib/packages.sh
source "$2/scripts/lib/packages.sh"
ovra_require_packages "${ovra_packages_linux_build[@]}" pkg-config unzip llvm binutils-mingw-w64-x86-64 \
    dpkg-dev lintian psmisc || fail "the packages the checks need are missing"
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
step "SHA256SUMS: every artefact, and each verifies"
arch="$(dpkg --print-architecture)"
listed_artefacts=(
    "ovra_tcp_client-$version-windows-x64.zip" "ovra_tcp_client-$version-linux-$(uname -m).tar.gz"
    "libovra-tcp-client${major}_${version}_$arch.deb" "libovra-tcp-client-dev_${version}_$arch.deb"
    "ovra-tcp-client-tools_${version}_$arch.deb")
if [[ -f "$source_dir/bindings/build_artifacts.sh" ]]; then
    # Without dotnet the release makes no .nupkg (and says so).
    if command -v dotnet >/dev/null; then
        listed_artefacts+=("nuget/Ovra.TcpClient.$version.nupkg" "nuget/Ovra.TcpClient.$version.snupkg")
    fi
    mapfile -t -O "${#listed_artefacts[@]}" listed_artefacts < <(cd "$dist" && ls python/*.whl)
    [[ "$(printf '%s\n' "${listed_artefacts[@]}" | grep -c '\.whl$')" -eq 2 ]] || fail "the release has not two wheels"
fi
[[ -f "$dist/SHA256SUMS" ]] || fail "no SHA256SUMS"
for artefact in "${listed_artefacts[@]}"; do
    awk '{ print $2 }' "$dist/SHA256SUMS" | grep -xF "$artefact" >/dev/null || fail "SHA256SUMS does not list $artefact"
done
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
echo "   $(wc -l <"$dist/SHA256SUMS") artefacts listed and verified"

# ---------------------------------------------------------------------------
step "Windows zip"
zip="$dist/ovra_tcp_client-$version-windows-x64.zip"
[[ -f "$zip" ]] || fail "no $zip"
unzip -q "$zip" -d "$work_dir/zip"
root="$work_dir/zip/ovra_tcp_client-$version-windows-x64"
for file in bin/ovra_tcp_client.dll bin/ovra_tcp_client.dll.debug bin/ovra_tcp_client.pdb bin/ovra_demo.exe bin/ovra_sample_server.exe \
    bin/ovra_record.exe share/ovra_tcp_client/wireshark/ovra_tcp_client.lua \
    lib/libovra_tcp_client.dll.a lib/ovra_tcp_client.lib lib/ovra_tcp_client.def \
    include/ovra_tcp_client.h include/ovra_tcp_client_version.h \
    lib/cmake/ovra_tcp_client/ovra_tcp_clientConfig.cmake lib/cmake/ovra_tcp_client/ovra_tcp_clientConfigVersion.cmake \
    lib/cmake/ovra_tcp_client/ovra_tcp_clientTargets.cmake lib/pkgconfig/ovra_tcp_client.pc \
    LICENSE CHANGELOG.md README.md docs/guide.md; do
    [[ -f "$root/$file" ]] || fail "the zip has no $file"
done
cmp -s "$root/LICENSE" "$source_dir/LICENSE" || fail "the zip's LICENSE is not the project's"

sections() { x86_64-w64-mingw32-objdump -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }
for program in bin/ovra_tcp_client.dll bin/ovra_demo.exe bin/ovra_sample_server.exe bin/ovra_record.exe; do
    if sections "$root/$program" | grep '^\.debug_' >/dev/null; then fail "$program is not stripped"; fi
    imports="$(x86_64-w64-mingw32-objdump -p "$root/$program" | awk '/DLL Name:/ { print $3 }')"
    if grep -qiE 'libstdc|libgcc|libwinpthread' <<<"$imports"; then fail "$program imports a MinGW runtime DLL"; fi
done
# MinGW's stack protector, linked in (libssp; its guard comes from
# advapi32's CryptGenRandom), beside the image flags GNU ld sets: ASLR with
# high-entropy addresses, and NX.
dll_symbols="$(x86_64-w64-mingw32-nm "$root/bin/ovra_tcp_client.dll.debug")"
grep -qE ' T __stack_chk_fail$' <<<"$dll_symbols" || fail "the DLL has no stack protector"
characteristics="$(x86_64-w64-mingw32-objdump -p "$root/bin/ovra_tcp_client.dll" | sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p')"
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    grep -qw "$flag" <<<"$characteristics" || fail "the DLL lacks $flag"
done
sections "$root/bin/ovra_tcp_client.dll.debug" | grep '^\.debug_info$' >/dev/null ||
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
grep -A1 -x LegalCopyright <<<"$resource" | grep 'MIT License' >/dev/null ||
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
for file in "lib/libovra_tcp_client.so.$version" bin/ovra_demo bin/ovra_sample_server bin/ovra_record \
    include/ovra_tcp_client.h include/ovra_tcp_client_version.h \
    lib/cmake/ovra_tcp_client/ovra_tcp_clientConfig.cmake lib/pkgconfig/ovra_tcp_client.pc \
    share/doc/ovra_tcp_client/LICENSE share/doc/ovra_tcp_client/CHANGELOG.md share/doc/ovra_tcp_client/docs/guide.md; do
    [[ -f "$prefix/$file" ]] || fail "the tar.gz has no $file"
done
[[ "$(readlink "$prefix/lib/libovra_tcp_client.so.$major")" == "libovra_tcp_client.so.$version" ]] ||
    fail "the tar.gz's libovra_tcp_client.so.$major link is wrong"
soname="$(readelf -d "$prefix/lib/libovra_tcp_client.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ "$soname" == "libovra_tcp_client.so.$major" ]] || fail "SONAME is '$soname'"
for program in "lib/libovra_tcp_client.so.$version" bin/ovra_demo bin/ovra_sample_server bin/ovra_record; do
    if readelf -S "$prefix/$program" | grep -E '\.debug_|\.symtab' >/dev/null; then fail "$program is not stripped"; fi
done
# The unpacked demo finds the unpacked library by its rpath.
# (Here-strings, not pipes into grep -q: under pipefail a producer that
# writes on after grep has found its line fails the pipe with SIGPIPE.)
grep -qF "$prefix/bin/../lib/libovra_tcp_client.so.$major" <<<"$(ldd "$prefix/bin/ovra_demo")" ||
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
step "Linux binaries: hardening; the tar.gz's, the wheel's and the .nupkg's glibc floor"
mkdir -p "$work_dir/binaries/debs" "$work_dir/binaries/wheel" "$work_dir/binaries/nupkg"
for deb in "$dist"/*.deb; do dpkg-deb -x "$deb" "$work_dir/binaries/debs"; done
if [[ -f "$source_dir/bindings/build_artifacts.sh" ]]; then
    unzip -q "$dist"/python/*manylinux*.whl -d "$work_dir/binaries/wheel"
    # Without dotnet the release makes no .nupkg (and says so).
    if [[ -f "$dist/nuget/Ovra.TcpClient.$version.nupkg" ]]; then
        unzip -q "$dist/nuget/Ovra.TcpClient.$version.nupkg" 'runtimes/linux-x64/*' -d "$work_dir/binaries/nupkg"
    fi
fi
# elf_files DIR...: the ELF files under DIR, links left out.
elf_files() { find "$@" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF && echo "$1"' elf {} \; | sort; }
mapfile -t floor_binaries < <(elf_files "$prefix" "$work_dir/binaries/wheel" "$work_dir/binaries/nupkg")
mapfile -t deb_binaries < <(elf_files "$work_dir/binaries/debs")
[[ ${#floor_binaries[@]} -ge 3 && ${#deb_binaries[@]} -ge 3 ]] || fail "too few Linux binaries found"
bash "$here/check_hardening.sh" "${floor_binaries[@]}" "${deb_binaries[@]}" || fail "a binary lacks Debian's hardening"
bash "$source_dir/scripts/lib/check_glibc_floor.sh" 2.31 "${floor_binaries[@]}" || fail "a binary needs more than glibc 2.31"
# With libstdc++ and libgcc linked in, the libraries still export only their
# own functions: the library the twelve, the helper those its headers declare.
mapfile -t helper_declared < <(sed -n 's/^OVRA_[A-Z_]*_API [^(]*[ *]\(ovra_[a-z_]*\)(.*/\1/p' \
    "$source_dir"/bindings/native/*.h | sort)
for binary in "${floor_binaries[@]}" "${deb_binaries[@]}"; do
    case "$(basename "$binary")" in
        libovra_tcp_client.so*) expected=("${declared[@]}") ;;
        libovra_batch_relay.so) expected=("${helper_declared[@]}") ;;
        *) continue ;;
    esac
    mapfile -t exported < <(readelf -W --dyn-syms "$binary" |
        awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { sub(/@.*/, "", $8); print $8 }' | sort)
    [[ "${exported[*]}" == "${expected[*]}" ]] || fail "$binary exports '${exported[*]}'"
done
echo "   exports: the library's twelve functions, the helper's ${#helper_declared[@]}"

# ---------------------------------------------------------------------------
step "Linux .debs: contents, lintian"
runtime_package="libovra-tcp-client$major"
packages=("$runtime_package" libovra-tcp-client-dev ovra-tcp-client-tools)
declare -A deb_of expected_files
triplet="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
libdir="/usr/lib/$triplet"
expected_files[$runtime_package]=".$libdir/libovra_tcp_client.so.$version .$libdir/libovra_tcp_client.so.$major"
expected_files[libovra-tcp-client-dev]=".$libdir/libovra_tcp_client.so ./usr/include/ovra_tcp_client.h
    ./usr/include/ovra_tcp_client_version.h .$libdir/cmake/ovra_tcp_client/ovra_tcp_clientConfig.cmake
    .$libdir/pkgconfig/ovra_tcp_client.pc ./usr/share/doc/ovra_tcp_client/LICENSE"
expected_files[ovra-tcp-client-tools]="./usr/bin/ovra_demo ./usr/bin/ovra_sample_server ./usr/bin/ovra_record
    ./usr/share/ovra_tcp_client/wireshark/ovra_tcp_client.lua"
for package in "${packages[@]}"; do
    deb="$dist/${package}_${version}_$arch.deb"
    [[ -f "$deb" ]] || fail "no $deb"
    deb_of[$package]="$deb"
    listing="$(dpkg-deb -c "$deb")"
    for file in ${expected_files[$package]} "./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.gz"; do
        grep -qE " $file( ->|$)" <<<"$listing" || fail "$package has no $file"
    done
    # The HTML reference goes into the archives only.
    if grep -q '/html/' <<<"$listing"; then fail "$package holds the HTML reference"; fi
    # Nothing of the library's beside the multiarch directory.
    if grep -qE ' \./usr/lib/(lib|cmake|pkgconfig)' <<<"$listing"; then fail "$package installs into /usr/lib itself"; fi
    # No maintainer scripts: the runtime package's trigger refreshes the
    # loader's cache, and nothing stays behind after dpkg -r.
    control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)"
    if grep -qE 'preinst|postinst|prerm|postrm|conffiles' <<<"$control"; then
        fail "$package has maintainer scripts or conffiles: $(tr '\n' ' ' <<<"$control")"
    fi
    [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "$package's version is not $version"
done
# The Debian files are the .debs' own; the archive's manual pages are in them
# (compressed): section 1 with the tools, sections 3 and 7 with the
# development files.
if grep -qE '/share/lintian/|/share/doc/(libovra-tcp-client|ovra-tcp-client)' <<<"$(tar -tzf "$tarball")"; then
    fail "the tar.gz holds the .debs' own files"
fi
pages=0
while read -r page; do
    case "$page" in
        man1/*) package=ovra-tcp-client-tools ;;
        *) package=libovra-tcp-client-dev ;;
    esac
    grep -qF " ./usr/share/man/${page%.gz}.gz" <<<"$(dpkg-deb -c "${deb_of[$package]}")" ||
        fail "$package lacks the manual page $page (compressed)"
    pages=$((pages + 1))
done < <(tar -tzf "$tarball" | sed -n 's|^[^/]*/share/man/\(man[0-9]/[^/]*[^/]\)$|\1|p')
echo "   manual pages: $pages, each in its package"
[[ "$(dpkg-deb --ctrl-tarfile "${deb_of[$runtime_package]}" | tar -xO ./triggers | grep -v '^#')" == \
    "activate-noawait ldconfig" ]] || fail "$runtime_package does not trigger ldconfig"
grep -qx "libovra_tcp_client $major $runtime_package (>= $version)" \
    <(dpkg-deb --ctrl-tarfile "${deb_of[$runtime_package]}" | tar -xO ./shlibs) ||
    fail "$runtime_package's shlibs file does not name it"
for package in libovra-tcp-client-dev ovra-tcp-client-tools; do
    grep -qF "$runtime_package (= $version)" <<<"$(dpkg-deb -f "${deb_of[$package]}" Depends)" ||
        fail "$package does not depend on $runtime_package (= $version)"
done
# Multi-Arch: same where the library and its development files lie in the
# multiarch directory; the tools hold programs of one architecture (dpkg
# shows the default, no).
for package in "${packages[@]}"; do
    expected=same
    [[ "$package" == ovra-tcp-client-tools ]] && expected=no
    [[ "$(dpkg-deb -f "${deb_of[$package]}" Multi-Arch)" == "$expected" ]] ||
        fail "$package has Multi-Arch '$(dpkg-deb -f "${deb_of[$package]}" Multi-Arch)', not '$expected'"
done
# The symbols file lists exactly the twelve functions the library exports.
dpkg-deb --raw-extract "${deb_of[$runtime_package]}" "$work_dir/runtime_deb"
mapfile -t listed_symbols < <(sed -n 's/^ \(ovra_client_[a-z_]*\)@Base .*/\1/p' "$work_dir/runtime_deb/DEBIAN/symbols" | sort)
[[ "${listed_symbols[*]}" == "${declared[*]}" ]] || fail "the symbols file lists '${listed_symbols[*]}'"
dpkg-gensymbols -c4 -v"$version" -p"$runtime_package" -P"$work_dir/runtime_deb" -I"$work_dir/runtime_deb/DEBIAN/symbols" \
    -O"$work_dir/symbols.generated" -e"$work_dir/runtime_deb$libdir/libovra_tcp_client.so.$version" \
    >"$work_dir/symbols.log" 2>&1 || { cat "$work_dir/symbols.log"; fail "the symbols file does not match the library"; }
# The .pc names /usr plainly: no path of its own in the flags, and for the
# header no flag at all beyond the define.
dpkg-deb -x "${deb_of[libovra-tcp-client-dev]}" "$work_dir/dev_deb"
pc="$work_dir/dev_deb$libdir/pkgconfig/ovra_tcp_client.pc"
grep -qx 'prefix=/usr' "$pc" || fail "the .deb's .pc does not name the prefix /usr"
pc_flags="$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs ovra_tcp_client)"
[[ "$(echo $pc_flags)" == "-DOVRA_TCP_CLIENT_USING_SHARED -lovra_tcp_client" ]] ||
    fail "the .deb's .pc gives '$pc_flags'"
# lintian: no error and no warning that an override file does not justify.
lintian_status=0
lintian --fail-on error,warning --display-info "${deb_of[@]}" >"$work_dir/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work_dir/lintian.log" | sed 's/^/   lintian: /' || true
[[ $lintian_status -eq 0 ]] || fail "lintian found errors or warnings (status $lintian_status)"
# Information tags too, for the hardening and the symbols file.
if grep -E '^[EWI]: [^ ]+ (hardening-|no-symbols-control-file|symbols-)' "$work_dir/lintian.log"; then
    fail "lintian reports a hardening or symbols tag"
fi
echo "   lintian: $(grep -c '^E:' "$work_dir/lintian.log" || true) errors," \
    "$(grep -c '^W:' "$work_dir/lintian.log" || true) warnings beyond the overrides"

if [[ $EUID -ne 0 ]]; then
    echo "check_packages: .debs not installed (needs root)"
    echo "check_packages: passed"
    exit 0
fi
step "Linux .debs: dpkg -i, hosts against /usr, dpkg -r, dpkg --purge"
# run_dpkg ARGS...: dpkg, waiting up to two minutes while another program
# on the machine (apt-get) holds dpkg's lock.
run_dpkg() {
    local attempt
    for attempt in $(seq 60); do
        if dpkg "$@"; then return 0; fi
        [[ $attempt -lt 60 ]] && fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock >/dev/null 2>&1 || return 1
        echo "check_packages: dpkg is locked by another program, waiting" >&2
        sleep 2
    done
}
remove_packages() { run_dpkg --purge "${packages[@]}" >"$work_dir/dpkg-purge.log" 2>&1 || cat "$work_dir/dpkg-purge.log" >&2; }
trap remove_packages EXIT
run_dpkg -i "${deb_of[@]}" >"$work_dir/dpkg-i.log" 2>&1 || { cat "$work_dir/dpkg-i.log"; fail "dpkg -i failed"; }
[[ -f "$libdir/libovra_tcp_client.so.$version" && -x /usr/bin/ovra_sample_server ]] ||
    fail "the .debs did not install the library and the sample server"
# The trigger ran ldconfig: the loader's cache knows the library.
grep -qF "libovra_tcp_client.so.$major " <<<"$(ldconfig -p)" || fail "ldconfig's cache lacks libovra_tcp_client.so.$major"

# README's host, built against /usr with pkg-config and with find_package.
mkdir -p "$work_dir/deb_host/cmake"
readme_block host.c "$work_dir/deb_host/host.c"
(cd "$work_dir/deb_host" && env -u PKG_CONFIG_PATH \
    sh -c 'gcc host.c $(pkg-config --cflags --libs ovra_tcp_client) -o host_pkg_config') \
    >"$work_dir/deb_host.log" 2>&1 || { cat "$work_dir/deb_host.log"; fail "README's host does not build with pkg-config"; }
cat >"$work_dir/deb_host/cmake/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(readme_host C)
find_package(ovra_tcp_client 1 REQUIRED)
add_executable(host_find_package ../host.c)
target_link_libraries(host_find_package PRIVATE ovra::tcp_client)
CMAKE
{ cmake -S "$work_dir/deb_host/cmake" -B "$work_dir/deb_host/cmake/build" &&
    cmake --build "$work_dir/deb_host/cmake/build"; } >>"$work_dir/deb_host.log" 2>&1 ||
    { cat "$work_dir/deb_host.log"; fail "README's host does not build with find_package"; }
for program in "$work_dir/deb_host/host_pkg_config" "$work_dir/deb_host/cmake/build/host_find_package"; do
    # /lib is /usr/lib on a merged-/usr system.
    grep -qE "=> (/usr)?/lib/$triplet/libovra_tcp_client\.so\.$major " <<<"$(ldd "$program")" ||
        fail "$program does not load the installed library"
    env -u LD_LIBRARY_PATH bash "$here/serve_and_run.sh" "$work_dir/deb_serve" /usr/bin/ovra_sample_server -- \
        "$program" >/dev/null || fail "$(basename "$program") against the installed .debs failed"
done

cmake -S "$source_dir/examples" -B "$work_dir/deb_find_package" -DCMAKE_BUILD_TYPE=Release \
    >"$work_dir/deb_find_package.log" 2>&1 &&
    cmake --build "$work_dir/deb_find_package" >>"$work_dir/deb_find_package.log" 2>&1 ||
    { cat "$work_dir/deb_find_package.log"; fail "find_package against the installed .debs failed"; }
mkdir -p "$work_dir/deb_pkg_config"
env -u PKG_CONFIG_PATH make -C "$source_dir/examples/pkg-config" BUILD_DIR="$work_dir/deb_pkg_config" \
    >"$work_dir/deb_pkg_config.log" 2>&1 ||
    { cat "$work_dir/deb_pkg_config.log"; fail "pkg-config against the installed .debs failed"; }
for program in deb_find_package/polling_host deb_find_package/callback_host \
    deb_pkg_config/polling_host deb_pkg_config/callback_host; do
    env -u LD_LIBRARY_PATH bash "$here/serve_and_run.sh" "$work_dir/deb_serve" /usr/bin/ovra_sample_server -- \
        "$work_dir/$program" 127.0.0.1 @PORT@ 5 >/dev/null || fail "$program against the installed .debs failed"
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
# dpkg -r leaves nothing behind (no conffiles, no postrm to wait for a
# purge), and the trigger takes the library out of the loader's cache.
run_dpkg -r "${packages[@]}" >"$work_dir/dpkg-r.log" 2>&1 || { cat "$work_dir/dpkg-r.log"; fail "dpkg -r failed"; }
for package in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)"
    [[ -z "$status" || "$status" == "un "* ]] || fail "$package is '$status' after dpkg -r, not gone"
done
[[ ! -e "$libdir/libovra_tcp_client.so.$version" && ! -e /usr/include/ovra_tcp_client.h && ! -e /usr/bin/ovra_demo &&
    ! -e /usr/share/doc/$runtime_package ]] || fail "dpkg -r left files behind"
if grep -qF "libovra_tcp_client.so.$major " <<<"$(ldconfig -p)"; then fail "ldconfig's cache still names the library"; fi
trap - EXIT
run_dpkg --purge "${packages[@]}" >"$work_dir/dpkg-purge.log" 2>&1 || { cat "$work_dir/dpkg-purge.log"; fail "dpkg --purge failed"; }
for package in "${packages[@]}"; do
    dpkg-query -W "$package" >/dev/null 2>&1 && fail "dpkg still knows $package after the purge"
done
echo "check_packages: passed"
