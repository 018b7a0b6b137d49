#!/usr/bin/env bash
# The installed CMake package gives each kind of Windows host its own import
# library: an MSVC-style host (clang for x86_64-pc-windows-msvc, lld-link)
# lib/ovra_tcp_client.lib, a MinGW host lib/libovra_tcp_client.dll.a. Both
# hosts (tests/release/package_consumer) are built with find_package against
# an install of BUILD_DIR and run under Wine against the sample server.
#
#   package_consumers_test.sh WORK_DIR SOURCE_DIR BUILD_DIR SAMPLE_SERVER WINE64
set -euo pipefail

work_dir="$1" source_dir="$2" build_dir="$3" server="$4" wine64="$5"
fail() { echo "package_consumers_test: $*" >&2; exit 1; }
here="$source_dir/tests/release"
rm -rf "$work_dir"
mkdir -p "$work_dir"
prefix="$work_dir/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work_dir/install.log" ||
    { cat "$work_dir/install.log"; fail "install failed"; }
[[ -f "$prefix/lib/ovra_tcp_client.lib" && -f "$prefix/lib/libovra_tcp_client.dll.a" ]] ||
    fail "the install lacks one of the import libraries"
llvm-dlltool -m i386:x86-64 -d "$here/kernel32.def" -l "$work_dir/kernel32.lib"

# consumer NAME EXPECTED_IMPORT_LIBRARY TOOLCHAIN
consumer() {
    local name="$1" expected="$2" toolchain="$3" dir="$work_dir/$1" log="$work_dir/$1.log"
    echo "-- $name host with find_package"
    cmake -S "$here/package_consumer" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dovra_tcp_client_DIR="$prefix/lib/cmake/ovra_tcp_client" \
        -DHOST_SOURCE="$here/msvc_host.c" -DKERNEL32_LIBRARY="$work_dir/kernel32.lib" >"$log" 2>&1 &&
        cmake --build "$dir" --verbose >>"$log" 2>&1 || { cat "$log"; fail "the $name host did not build"; }
    local given
    given="$(cat "$dir/import_library.txt")"
    [[ "$given" == "$prefix/lib/$expected" ]] || fail "the package gave the $name host '$given', not lib/$expected"
    # The link command line, response files included.
    cat "$dir/CMakeFiles/package_host.dir/link.txt" "$dir"/CMakeFiles/package_host.dir/*.rsp 2>/dev/null |
        grep -qF "$prefix/lib/$expected" || fail "the $name host's link does not name lib/$expected"
    local imports
    imports="$(llvm-readobj --coff-imports "$dir/package_host.exe" | awk '$1 == "Name:" { print tolower($2) }' | sort | tr '\n' ' ')"
    [[ "$imports" == "kernel32.dll ovra_tcp_client.dll " ]] || fail "the $name host imports from: $imports"
    echo "   import library: lib/$expected; imports: $imports"
    cp "$prefix/bin/ovra_tcp_client.dll" "$dir/"
    bash "$here/serve_and_run.sh" "$dir/run" "$server" --wine "$wine64" -- "$dir/package_host.exe"
}

consumer msvc-style ovra_tcp_client.lib "$here/package_consumer/msvc_toolchain.cmake"
consumer mingw libovra_tcp_client.dll.a "$source_dir/cmake/toolchain-mingw64.cmake"
