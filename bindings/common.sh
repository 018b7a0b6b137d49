# Shared by build_artifacts.sh and test_bindings.sh (sourced, not run).
# Builds the Python wheel from this directory.

bindings_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_dir="$(cd "$bindings_dir/.." && pwd)"
# Debian's interpreter, with Debian's build, setuptools and pytest.
python=/usr/bin/python3

bindings_fail() {
    echo "bindings: $*" >&2
    exit 1
}

# release_version: MAJOR.MINOR.PATCH from the library's version header.
release_version() {
    local header="$repo_dir/include/ovra_tcp_client_version.h" part parts=()
    for part in MAJOR MINOR PATCH; do
        parts+=("$(sed -n "s/^#define OVRA_TCP_CLIENT_VERSION_${part} \([0-9]\+\)$/\1/p" "$header")")
    done
    [[ -n "${parts[0]}" && -n "${parts[1]}" && -n "${parts[2]}" ]] || bindings_fail "no version in $header"
    local IFS=.
    echo "${parts[*]}"
}

# find_built BUILD_DIR NAME: the file called NAME nearest the top of BUILD_DIR
# (the test trees also hold installed and recorded copies further down).
find_built() {
    local found
    found="$(find "$1" -name "$2" -not -path '*/CMakeFiles/*' \( -type f -o -type l \) -printf '%d %p\n' |
        sort -k1,1n -k2,2 | head -n 1 | cut -d' ' -f2-)"
    [[ -n "$found" ]] || bindings_fail "no $2 under $1"
    echo "$found"
}

# check_exports LIBRARY LISTER...: the library exports the twelve functions the
# bindings call, as the lister command (nm, objdump) shows its symbols.
check_exports() {
    local library="$1" name symbols
    symbols="$("${@:2}" "$library" 2>/dev/null)" || bindings_fail "cannot list the symbols of $library"
    for name in get_abi_version result_string config_init endpoint_config_init stats_init create start stop \
        destroy read get_stats copy_last_error; do
        grep -qw "ovra_client_$name" <<<"$symbols" || bindings_fail "$library does not export ovra_client_$name"
    done
}

# default_source_date_epoch: SOURCE_DATE_EPOCH, exported; when unset, the time
# of the last commit, so that two builds of one commit give the same archives
# (outside a git checkout: the version header's modification time).
default_source_date_epoch() {
    if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
        SOURCE_DATE_EPOCH="$(git -C "$repo_dir" log -1 --format=%ct 2>/dev/null)" ||
            SOURCE_DATE_EPOCH="$(stat -c %Y "$repo_dir/include/ovra_tcp_client_version.h")"
    fi
    [[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || bindings_fail "SOURCE_DATE_EPOCH is '$SOURCE_DATE_EPOCH'"
    export SOURCE_DATE_EPOCH
}

# stage_native LIBRARY DESTINATION: LIBRARY's file, stripped of its symbol
# table and debug information, as DESTINATION (mode 755).
stage_native() {
    local strip=strip
    [[ "$1" == *.dll ]] && strip=x86_64-w64-mingw32-strip
    "$strip" --strip-all -o "$2" "$(readlink -f "$1")" || bindings_fail "cannot strip $1"
    chmod 755 "$2"
}

# normalize_tree DIR: modes that do not depend on the umask of the checkout:
# directories and native libraries 755, other files 644.
normalize_tree() {
    find "$1" -type d -exec chmod 755 {} +
    find "$1" -type f ! -name '*.so*' ! -name '*.dll' -exec chmod 644 {} +
}

# build_wheel PLATFORM LIBRARY OUTDIR HELPER: a py3-none-PLATFORM wheel bundling
# LIBRARY and HELPER, the package's batched read (libovra_batch_relay.so or .dll),
# both stripped, and the project's LICENSE. Its zip entries carry SOURCE_DATE_EPOCH.
build_wheel() {
    local platform="$1" library="$2" outdir="$3" helper="$4" stage
    default_source_date_epoch
    stage="$(mktemp -d "${TMPDIR:-/tmp}/ovra-wheel.XXXXXX")"
    cp -r "$bindings_dir/python/." "$stage/"
    rm -rf "$stage/build" "$stage/dist" "$stage/tests" "$stage/bench" "$stage/native" "$stage"/src/*.egg-info
    find "$stage" -name __pycache__ -prune -exec rm -rf {} +
    cp "$repo_dir/LICENSE" "$stage/LICENSE"
    stage_native "$library" "$stage/src/ovra_tcp_client/$(basename "$library")"
    stage_native "$helper" "$stage/src/ovra_tcp_client/$(basename "$helper")"
    normalize_tree "$stage"
    mkdir -p "$outdir"
    local status=0
    (cd "$stage" && OVRA_WHEEL_PLATFORM="$platform" OVRA_PACKAGE_VERSION="$(release_version)" \
        "$python" -m build --no-isolation --wheel --outdir "$outdir" . >"$stage.log" 2>&1) || status=$?
    if [[ $status -ne 0 ]]; then
        cat "$stage.log" >&2
        rm -rf "$stage" "$stage.log"
        bindings_fail "the $platform wheel did not build"
    fi
    rm -rf "$stage" "$stage.log"
}
