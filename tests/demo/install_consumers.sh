#!/usr/bin/env bash
# Installs a build tree into a fresh prefix, checks the installed layout, and
# builds the example hosts against the installed package: with find_package
# (CMake) and with pkg-config (make), and with the static package; the programs
# then run against ovra_sample_server on 127.0.0.1 (under Wine for Windows).
#
#   install_consumers.sh linux|windows BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR SAMPLE_SERVER [TOOLCHAIN]
#
# SAMPLE_SERVER is the sample server of the build tree; Windows programs run
# under wine64 when it is there and WINEPREFIX is set.
set -euo pipefail

platform="$1" build_dir="$2" source_dir="$3" work_dir="$4" generator="$5" sample_server="$6"
toolchain="${7:-}"

fail() { echo "install_consumers: $*" >&2; exit 1; }
# imports_dll PROGRAM: whether a Windows program imports from ovra_tcp_client.dll.
imports_dll() {
    local table
    table="$(x86_64-w64-mingw32-objdump -p "$1")"
    grep -q 'DLL Name: ovra_tcp_client.dll' <<<"$table"
}
step() { echo "-- $*"; }

# The version the package states, as the version header gives it.
version_of() { awk -v part="$1" '$1 == "#define" && $2 == "OVRA_TCP_CLIENT_VERSION_" part { print $3 }' \
    "$source_dir/include/ovra_tcp_client_version.h"; }
package_version="$(version_of MAJOR).$(version_of MINOR).$(version_of PATCH)"

rm -rf "$work_dir"
mkdir -p "$work_dir"
prefix="$work_dir/prefix"
jobs="$(nproc)"

step "install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work_dir/install.log"

expect_file() { [[ -f "$prefix/$1" ]] || fail "missing $1 in the installed tree"; }
expect_absent() { [[ ! -e "$prefix/$1" ]] || fail "$1 should not be installed"; }
expect_file include/ovra_tcp_client.h
expect_file include/ovra_tcp_client_version.h
expect_file lib/cmake/ovra_tcp_client/ovra_tcp_clientConfig.cmake
expect_file lib/cmake/ovra_tcp_client/ovra_tcp_clientConfigVersion.cmake
expect_file lib/cmake/ovra_tcp_client/ovra_tcp_clientTargets.cmake
expect_file lib/pkgconfig/ovra_tcp_client.pc
expect_absent lib/libovra_tcp_client_internal.a
if [[ "$platform" == linux ]]; then
    expect_file "lib/libovra_tcp_client.so.$package_version"
    [[ "$(readlink "$prefix/lib/libovra_tcp_client.so.1")" == "libovra_tcp_client.so.$package_version" ]] ||
        fail "libovra_tcp_client.so.1 does not point at libovra_tcp_client.so.$package_version"
    [[ "$(readlink "$prefix/lib/libovra_tcp_client.so")" == libovra_tcp_client.so.1 ]] ||
        fail "libovra_tcp_client.so does not point at libovra_tcp_client.so.1"
    soname="$(objdump -p "$prefix/lib/libovra_tcp_client.so.$package_version" | awk '$1 == "SONAME" { print $2 }')"
    [[ "$soname" == libovra_tcp_client.so.1 ]] || fail "SONAME is '$soname'"
else
    expect_file bin/ovra_tcp_client.dll
    expect_file lib/libovra_tcp_client.dll.a
fi

cmake_toolchain=()
[[ -n "$toolchain" ]] && cmake_toolchain=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")

# package_location PREFIX: how a consumer names the package. A cross build
# re-roots CMAKE_PREFIX_PATH under the toolchain's CMAKE_FIND_ROOT_PATH, so it
# names the package's directory itself.
package_location() {
    if [[ -n "$toolchain" ]]; then
        echo "-Dovra_tcp_client_DIR=$1/lib/cmake/ovra_tcp_client"
    else
        echo "-DCMAKE_PREFIX_PATH=$1"
    fi
}

configure_examples() {  # configure_examples DIR [ARGS...]
    local dir="$1"
    shift
    cmake -S "$source_dir/examples" -B "$dir" -G "$generator" "$(package_location "$prefix")" \
        -DCMAKE_BUILD_TYPE=Release "${cmake_toolchain[@]}" "$@"
}

step "find_package consumer"
configure_examples "$work_dir/find_package" >"$work_dir/find_package.log" 2>&1 ||
    { cat "$work_dir/find_package.log"; fail "the find_package consumer does not configure"; }
cmake --build "$work_dir/find_package" --parallel "$jobs" >>"$work_dir/find_package.log" 2>&1 ||
    { cat "$work_dir/find_package.log"; fail "the find_package consumer does not build"; }

step "another major version is refused, older or newer"
for version in 0.9 2; do
    if configure_examples "$work_dir/major_$version" -DOVRA_EXAMPLES_REQUIRED_VERSION="$version" \
        >"$work_dir/major_$version.log" 2>&1; then
        fail "find_package(ovra_tcp_client $version) accepted the installed version"
    fi
    grep -qF "ovra_tcp_clientConfig.cmake, version: $package_version" "$work_dir/major_$version.log" ||
        { cat "$work_dir/major_$version.log"; fail "find_package($version) failed for another reason"; }
done

step "pkg-config consumer"
mkdir -p "$work_dir/pkg_config"
make_args=(-C "$source_dir/examples/pkg-config" BUILD_DIR="$work_dir/pkg_config")
if [[ "$platform" == windows ]]; then
    make_args+=(CC=x86_64-w64-mingw32-gcc-posix EXE=.exe)
fi
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
    make "${make_args[@]}" >"$work_dir/pkg_config.log" 2>&1 ||
    { cat "$work_dir/pkg_config.log"; fail "the pkg-config consumer does not build"; }

step "static package: a host that links the static library"
# A build of the library with OVRA_BUILD_STATIC_PACKAGE=ON installs the static
# library as ovra::tcp_client, without OVRA_TCP_CLIENT_USING_SHARED.
static_build="$work_dir/static_build" static_prefix="$work_dir/static_prefix"
{
    cmake -S "$source_dir" -B "$static_build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
        -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_DEMO=OFF -DOVRA_BUILD_TOOLS=OFF -DOVRA_BUILD_DOCS=OFF \
        -DOVRA_BUILD_STATIC_PACKAGE=ON \
        "${cmake_toolchain[@]}" &&
        cmake --build "$static_build" --parallel "$jobs" --target ovra_tcp_client_static &&
        cmake --install "$static_build" --prefix "$static_prefix"
} >"$work_dir/static_build.log" 2>&1 || { tail -n 40 "$work_dir/static_build.log"; fail "the static package does not build"; }
[[ -f "$static_prefix/lib/libovra_tcp_client.a" ]] || fail "the static package has no libovra_tcp_client.a"
[[ ! -e "$static_prefix/bin/ovra_tcp_client.dll" && ! -e "$static_prefix/lib/libovra_tcp_client.so" ]] ||
    fail "the static package holds a shared library"
grep -q USING_SHARED "$static_prefix/lib/pkgconfig/ovra_tcp_client.pc" &&
    fail "the static package's pkg-config file defines OVRA_TCP_CLIENT_USING_SHARED"
cmake -S "$source_dir/examples" -B "$work_dir/static_consumer" -G "$generator" "$(package_location "$static_prefix")" \
    -DCMAKE_BUILD_TYPE=Release "${cmake_toolchain[@]}" >"$work_dir/static_consumer.log" 2>&1 &&
    cmake --build "$work_dir/static_consumer" --parallel "$jobs" >>"$work_dir/static_consumer.log" 2>&1 ||
    { cat "$work_dir/static_consumer.log"; fail "the static consumer does not build"; }

step "static package through pkg-config --static"
mkdir -p "$work_dir/static_pkg_config"
static_make_args=(-C "$source_dir/examples/pkg-config" BUILD_DIR="$work_dir/static_pkg_config" PKG_CONFIG_STATIC=--static)
if [[ "$platform" == windows ]]; then
    static_make_args+=(CC=x86_64-w64-mingw32-gcc-posix EXE=.exe LDFLAGS=-static)
fi
PKG_CONFIG_PATH="$static_prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR="$static_prefix/lib/pkgconfig" \
    make "${static_make_args[@]}" >"$work_dir/static_pkg_config.log" 2>&1 ||
    { cat "$work_dir/static_pkg_config.log"; fail "the static package does not build through pkg-config --static"; }

if [[ "$platform" == windows ]]; then
    for program in static_consumer/polling_host.exe static_consumer/callback_host.exe \
        static_pkg_config/polling_host.exe; do
        if imports_dll "$work_dir/$program"; then
            fail "$program imports from ovra_tcp_client.dll although it links the static library"
        fi
    done
fi

# start_server COMMAND...: starts the sample server (COMMAND runs it) with a
# ready file and sets port to the port it listens on.
start_server() {
    local ready="$work_dir/ready"
    rm -f "$ready"
    "$@" --quiet --port 0 --count 5 --rate 0 --size 32 --duration 120 --ready-file "$ready_name" \
        >"$work_dir/server.log" 2>&1 &
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 600); do
        [[ -s "$ready" ]] && break
        kill -0 "$server_pid" 2>/dev/null || { cat "$work_dir/server.log"; fail "the sample server ended"; }
        sleep 0.1
    done
    [[ -s "$ready" ]] || fail "the sample server did not get ready"
    read -r port <"$ready"
    port="${port%$'\r'}"
}

# run_example COMMAND...: runs an example host for 5 messages on port.
run_example() {
    local output
    output="$("$@" 127.0.0.1 "$port" 5 2>&1)" || { echo "$output"; fail "$* failed"; }
    grep -q '^received 5 messages' <<<"$output" || { echo "$output"; fail "$* did not receive 5 messages"; }
}

if [[ "$platform" == windows ]]; then
    for program in find_package/polling_host.exe find_package/callback_host.exe \
        pkg_config/polling_host.exe pkg_config/callback_host.exe; do
        imports_dll "$work_dir/$program" ||
            fail "$program does not import from ovra_tcp_client.dll"
    done
    wine64=""
    for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
        [[ -n "$candidate" && -x "$candidate" ]] && { wine64="$candidate"; break; }
    done
    if [[ -z "$wine64" || -z "${WINEPREFIX:-}" ]]; then
        echo "install_consumers: windows package checked (programs not run: no wine64 or no WINEPREFIX)"
        exit 0
    fi
    step "run the examples under Wine against ovra_sample_server.exe"
    cp "$prefix/bin/ovra_tcp_client.dll" "$work_dir/find_package/"
    ready_name="Z:$work_dir/ready"
    start_server "$wine64" "$sample_server"
    for program in find_package/polling_host.exe find_package/callback_host.exe static_consumer/polling_host.exe; do
        run_example "$wine64" "$work_dir/$program"
    done
    echo "install_consumers: windows package checked"
    exit 0
fi

step "run the examples against ovra_sample_server"
ready_name="$work_dir/ready"
start_server "$sample_server"
for program in find_package/polling_host find_package/callback_host \
    pkg_config/polling_host pkg_config/callback_host static_consumer/polling_host static_pkg_config/polling_host; do
    LD_LIBRARY_PATH="$prefix/lib" run_example "$work_dir/$program"
    if [[ "$program" == find_package/* ]]; then
        # CMake's build tree programs find the installed library by their RUNPATH.
        libraries="$(ldd "$work_dir/$program")"
        grep -q "$prefix/lib/libovra_tcp_client.so.1" <<<"$libraries" ||
            fail "$program does not load the installed library"
    fi
done
echo "install_consumers: linux package checked"
