#!/usr/bin/env bash
# Release artefacts: bash scripts/release.sh [OUTDIR]   (default: dist/ in the repo)
#
# On a Debian machine (as root, or with password-less sudo when a package is
# missing) it installs every package its steps use (scripts/lib/packages.sh),
# builds the Linux tree and the Windows (MinGW-w64) tree, and runs cpack in
# each, which leaves in OUTDIR:
#   ovra_tcp_client-<version>-windows-x64.zip
#   ovra_tcp_client-<version>-linux-x86_64.tar.gz
#   libovra-tcp-client1_<version>_amd64.deb       the shared library
#   libovra-tcp-client-dev_<version>_amd64.deb    header, .so link, CMake and
#                                                 pkg-config files, docs
#   ovra-tcp-client-tools_<version>_amd64.deb     ovra_demo, ovra_sample_server, ovra_record, the dissector
#   python/*.whl, nuget/*.nupkg                   (bindings/build_artifacts.sh)
#   SHA256SUMS over all of them (check with: cd OUTDIR && sha256sum -c SHA256SUMS)
# The Linux binaries of the tar.gz, the wheel and the .nupkg come from a build
# against glibc 2.31 in a Debian 11 root (made with mmdebstrap, once;
# scripts/lib/debian11_root.sh; needs root or password-less sudo), the .debs
# from this machine's Linux tree.
# Two runs from clones of the same commit give the same bytes: the commit's
# time is SOURCE_DATE_EPOCH (unless set), new trees map their paths away
# (-ffile-prefix-map), and cpack's post-build step
# (cmake/packaging/OvraCPackPostBuild.cmake) sorts and dates the entries.
# Every package holds stripped binaries; the Windows DLL's debug information
# lies beside it as bin/ovra_tcp_client.dll.debug (see cmake/OvraRelease.cmake).
#
# Hook for further artefacts: if bindings/build_artifacts.sh exists, it runs
# last as
#   bash bindings/build_artifacts.sh OUTDIR LINUX_BUILD_DIR WINDOWS_BUILD_DIR
# with both build trees already built, and its artefacts go into OUTDIR too
# (SHA256SUMS is written after it). Its failure fails the release.
#
# Environment (all optional):
#   OVRA_RELEASE_LINUX_BUILD_DIR    Linux tree (default: build/release/linux)
#   OVRA_RELEASE_WINDOWS_BUILD_DIR  Windows tree (default: build/release/windows)
#   OVRA_RELEASE_JOBS               build jobs (default: nproc)
#   OVRA_RELEASE_GLIBC_BUILD_DIR    the glibc 2.31 tree and its staged install
#                                   (default: the Linux tree's folder + -glibc2.31)
#   OVRA_RELEASE_DEBIAN11_ROOT      the Debian 11 root (default:
#                                   build/release/debian11-root)
# A tree that is already configured (for example one of the test command's)
# is built as it is; a new one is configured RelWithDebInfo without tests.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="${1:-$repo/dist}"
linux_dir="${OVRA_RELEASE_LINUX_BUILD_DIR:-$repo/build/release/linux}"
windows_dir="${OVRA_RELEASE_WINDOWS_BUILD_DIR:-$repo/build/release/windows}"
jobs="${OVRA_RELEASE_JOBS:-$(nproc)}"
glibc_dir="${OVRA_RELEASE_GLIBC_BUILD_DIR:-$linux_dir-glibc2.31}"
debian11_root="${OVRA_RELEASE_DEBIAN11_ROOT:-$repo/build/release/debian11-root}"
# Modes that do not depend on the caller's umask, in every file the release
# writes (the archives normalise the modes of what they copy as well).
umask 022

say() { printf '== %s\n' "$*"; }
fail() {
    printf 'release: %s\n' "$*" >&2
    exit 1
}

# What the steps use: the two builds (compilers, llvm-dlltool for the
# MSVC-style import library), cpack's .deb (dpkg-shlibdeps, file, dpkg-deb)
# and its post-processing (tar, gzip, zip, unzip), the bindings' wheels
# (python3-build, setuptools, wheel; the .nupkg needs dotnet, which Debian
# does not ship: without it that step is skipped), git for the commit's time,
# pandoc for the manual pages.
# shellcheck source=scripts/lib/packages.sh
source "$repo/scripts/lib/packages.sh"
# shellcheck source=scripts/lib/debian11_root.sh
source "$repo/scripts/lib/debian11_root.sh"
ovra_require_packages "${ovra_packages_linux_build[@]}" "${ovra_packages_windows_build[@]}" \
    llvm lld dpkg-dev file xz-utils zip unzip git \
    python3 python3-build python3-setuptools python3-wheel pandoc gzip mmdebstrap \
    util-linux iproute2 ||
    fail "the packages the release needs are missing"

# The same artefacts from every clone of a commit: times from the commit,
# source and build paths mapped away in the binaries and their debug
# information (the per-configuration flags, since a toolchain file's
# CMAKE_<LANG>_FLAGS are initial values that a command-line value replaces).
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
    SOURCE_DATE_EPOCH="$(git -C "$repo" log -1 --format=%ct 2>/dev/null || true)"
fi
[[ -n "$SOURCE_DATE_EPOCH" ]] || fail "no SOURCE_DATE_EPOCH, and $repo is no git clone to take it from"
export SOURCE_DATE_EPOCH
# A new tree also links its programs with their installed RPATH at once: the
# linker would otherwise record the tree's path, and the build ID over it,
# before the install rewrites it. (The release trees' programs are packaged,
# not run.)
# prefix_map_flags DIR: the RelWithDebInfo flags for the tree in DIR.
prefix_map_flags() {
    local maps="-ffile-prefix-map=$repo=ovra_tcp_client"
    # A tree inside the repository is mapped by the repository's map already.
    [[ "$1" == "$repo"/* ]] || maps+=" -ffile-prefix-map=$1=ovra_tcp_client-build"
    echo "-O2 -g -DNDEBUG $maps"
}

mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"
# Artefacts of an earlier run (of another version, or the single .deb of old)
# would be listed with the new ones.
rm -f "$out_dir"/ovra_tcp_client-*.zip "$out_dir"/ovra_tcp_client-*.tar.gz "$out_dir"/*ovra-tcp-client*.deb \
    "$out_dir/SHA256SUMS"
work="$(mktemp -d "${TMPDIR:-/tmp}/ovra-release.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# package TREE DIR [CMAKE ARGS...]: configure (when new), build, cpack.
package() {
    local tree="$1" dir="$2"
    shift 2
    local log="$work/$tree.log"
    say "$tree: build in $dir"
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
        local flags
        flags="$(prefix_map_flags "$dir")"
        cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_DOCS=ON \
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" \
            -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON "$@" \
            >"$log" 2>&1 || { tail -n 60 "$log" >&2; fail "$tree: configure failed"; }
    fi
    cmake --build "$dir" -j "$jobs" >>"$log" 2>&1 || { tail -n 60 "$log" >&2; fail "$tree: build failed"; }
    say "$tree: cpack"
    cpack --config "$dir/CPackConfig.cmake" -B "$work/$tree" >>"$log" 2>&1 ||
        { tail -n 60 "$log" >&2; fail "$tree: cpack failed"; }
    local found=0 artefact
    for artefact in "$work/$tree"/*.zip "$work/$tree"/*.tar.gz "$work/$tree"/*.deb; do
        [[ -f "$artefact" ]] || continue
        cp "$artefact" "$out_dir/"
        echo "   $out_dir/$(basename "$artefact")"
        found=$((found + 1))
    done
    [[ $found -gt 0 ]] || fail "$tree: cpack made no package"
}

# The Linux binaries of the tar.gz, the wheel and the .nupkg, built in a
# Debian 11 root (scripts/lib/debian11_root.sh) against its glibc 2.31 with
# GCC 10, libstdc++ and libgcc linked in: they run on every x86-64 system
# with glibc 2.31 or later. The .debs keep this machine's (Debian 12) build.
# The source is mounted read-only at /ovra/src, the tree's folder at
# /ovra/build: the same paths in every run.
say "glibc $ovra_debian11_glibc: build in $glibc_dir (Debian 11 root $debian11_root)"
ovra_debian11_root "$debian11_root" || fail "no Debian 11 root"
mkdir -p "$glibc_dir"
glibc_flags="-O2 -g -DNDEBUG -ffile-prefix-map=/ovra/src=ovra_tcp_client -ffile-prefix-map=/ovra/build/tree=ovra_tcp_client-build"
ovra_debian11_run "$debian11_root" --bind "$repo:/ovra/src:ro" --bind "$glibc_dir:/ovra/build" -- \
    bash -euo pipefail -c '
        umask 022
        if [[ ! -f /ovra/build/tree/CMakeCache.txt ]]; then
            cmake -S /ovra/src -B /ovra/build/tree -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=OFF \
                -DOVRA_BUILD_DOCS=OFF -DOVRA_BUILD_BENCH=OFF -DOVRA_STATIC_CXX_RUNTIME=ON \
                "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$2" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$2" \
                -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON
        fi
        cmake --build /ovra/build/tree -j "$1"
        rm -rf /ovra/build/stage
        for component in runtime tools; do
            cmake --install /ovra/build/tree --prefix /ovra/build/stage --strip --component "$component"
        done' glibc_build "$jobs" "$glibc_flags" >"$work/glibc.log" 2>&1 ||
    { tail -n 60 "$work/glibc.log" >&2; fail "the glibc $ovra_debian11_glibc build failed"; }
# What they need of the system: glibc up to the floor, no C++ runtime.
# (The tools component also holds data, such as the dissector: ELF files only.)
mapfile -t glibc_binaries < <(find "$glibc_dir/stage" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF && echo "$1"' elf {} \;
    echo "$glibc_dir/tree/wheel/libovra_tcp_client.so.1"
    echo "$glibc_dir/tree/bindings/native/libovra_batch_relay.so")
bash "$repo/scripts/lib/check_glibc_floor.sh" "$ovra_debian11_glibc" "${glibc_binaries[@]}" ||
    fail "the glibc $ovra_debian11_glibc build needs more of the system"
# The tar.gz takes these in place of its own (OvraCPackPostBuild.cmake).
export OVRA_RELEASE_ARCHIVE_BINARIES="$glibc_dir/stage"
package linux "$linux_dir"
unset OVRA_RELEASE_ARCHIVE_BINARIES
package windows "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake"

if [[ -f "$repo/bindings/build_artifacts.sh" ]]; then
    say "bindings: bindings/build_artifacts.sh"
    OVRA_LINUX_GLIBC="$ovra_debian11_glibc" bash "$repo/bindings/build_artifacts.sh" "$out_dir" "$glibc_dir/tree" "$windows_dir" ||
        fail "bindings/build_artifacts.sh failed"
fi

# Every artefact, the bindings' ones in their folders too, as paths relative
# to OUTDIR, so that `sha256sum -c SHA256SUMS` in OUTDIR checks them all.
(
    cd "$out_dir"
    shopt -s nullglob
    artefacts=(*.zip *.tar.gz *.deb python/*.whl nuget/*.nupkg nuget/*.snupkg)
    [[ ${#artefacts[@]} -gt 0 ]] || fail "no artefacts to list in SHA256SUMS"
    mapfile -t artefacts < <(printf '%s\n' "${artefacts[@]}" | LC_ALL=C sort)
    sha256sum "${artefacts[@]}" >SHA256SUMS
    sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not verify"
)
say "artefacts in $out_dir"
