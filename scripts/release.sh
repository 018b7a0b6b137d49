#!/usr/bin/env bash
# Release artefacts: bash scripts/release.sh [OUTDIR]   (default: dist/ in the repo)
#
# On a Debian machine (as root, or with password-less sudo when a package is
# missing) it installs what the builds need, builds the Linux tree and the
# Windows (MinGW-w64) tree, and runs cpack in each, which leaves in OUTDIR:
#   ovra_tcp_client-<version>-windows-x64.zip
#   ovra_tcp_client-<version>-linux-x86_64.tar.gz
#   ovra-tcp-client_<version>_amd64.deb
#   SHA256SUMS over all of them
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

# What the two builds and cpack need: compilers, llvm-dlltool for the
# MSVC-style import library, dpkg-shlibdeps for the .deb's dependencies,
# pandoc for the manual pages and the HTML reference.
packages=(cmake g++ make g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 llvm dpkg-dev pandoc gzip)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$package")
    fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
    say "installing ${missing[*]}"
    sudo=()
    if [[ $EUID -ne 0 ]]; then
        command -v sudo >/dev/null && sudo -n true 2>/dev/null ||
            fail "missing packages (${missing[*]}): run as root or install them first"
        sudo=(sudo -n)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq </dev/null
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/ovra-release.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# package TREE DIR [CMAKE ARGS...]: configure (when new), build, cpack.
package() {
    local tree="$1" dir="$2"
    shift 2
    local log="$work/$tree.log"
    say "$tree: build in $dir"
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
        cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_DOCS=ON "$@" \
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

(
    cd "$out_dir"
    find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort | xargs -r sha256sum >SHA256SUMS
)
say "artefacts in $out_dir"
