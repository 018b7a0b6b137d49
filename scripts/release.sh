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
# A tree that is already configured (for example one of the test command's)
# is built as it is; a new one is configured RelWithDebInfo without tests.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="${1:-$repo/dist}"
linux_dir="${OVRA_RELEASE_LINUX_BUILD_DIR:-$repo/build/release/linux}"
windows_dir="${OVRA_RELEASE_WINDOWS_BUILD_DIR:-$repo/build/release/windows}"
jobs="${OVRA_RELEASE_JOBS:-$(nproc)}"

say() { printf '== %s\n' "$*"; }
fail() {
    printf 'release: %s\n' "$*" >&2
    exit 1
}

# What the steps use: the two builds (compilers, llvm-dlltool for the
# MSVC-style import library), cpack's .deb (dpkg-shlibdeps, file, dpkg-deb)
# and its post-processing (tar, gzip, zip, unzip), the bindings' wheels
# (python3-build, setuptools, wheel) and assembly (mono-mcs brings the
# runtime and the assemblies it compiles against), git for the commit's time,
# pandoc for the manual pages.
# shellcheck source=scripts/lib/packages.sh
source "$repo/scripts/lib/packages.sh"
ovra_require_packages "${ovra_packages_linux_build[@]}" "${ovra_packages_windows_build[@]}" \
    llvm lld dpkg-dev file xz-utils zip unzip git \
    python3 python3-build python3-setuptools python3-wheel mono-mcs mono-runtime pandoc gzip ||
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

package linux "$linux_dir"
package windows "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake"

if [[ -f "$repo/bindings/build_artifacts.sh" ]]; then
    say "bindings: bindings/build_artifacts.sh"
    bash "$repo/bindings/build_artifacts.sh" "$out_dir" "$linux_dir" "$windows_dir" ||
        fail "bindings/build_artifacts.sh failed"
fi

# Every artefact, the bindings' ones in their folders too (not the unpacked
# NuGet layout, which the .nupkg holds), as paths relative to OUTDIR, so that
# `sha256sum -c SHA256SUMS` in OUTDIR checks them all.
(
    cd "$out_dir"
    shopt -s nullglob
    artefacts=(*.zip *.tar.gz *.deb python/*.whl nuget/*.nupkg)
    [[ ${#artefacts[@]} -gt 0 ]] || fail "no artefacts to list in SHA256SUMS"
    mapfile -t artefacts < <(printf '%s\n' "${artefacts[@]}" | LC_ALL=C sort)
    sha256sum "${artefacts[@]}" >SHA256SUMS
    sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not verify"
)
say "artefacts in $out_dir"
