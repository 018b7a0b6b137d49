#!/usr/bin/env bash
# The project's test command: bash scripts/run_tests.sh
#
# On a Debian 12 machine (as root, or with password-less sudo for the package
# step) it installs what is missing, checks the formatting of every C/C++
# source, compiles the library with clang's thread-safety analysis
# (-Wthread-safety -Werror, compile only), builds five trees and runs each
# tree's ctest suite:
#   linux          RelWithDebInfo
#   asan           RelWithDebInfo with -DOVRA_SANITIZE=address (ASan + UBSan)
#   tsan           RelWithDebInfo with -DOVRA_SANITIZE=thread
#   windows        cross-built with cmake/toolchain-mingw64.cmake (GCC), run
#                  under Wine
#   windows-clang  cross-built with cmake/toolchain-mingw64-clang.cmake (clang
#                  and lld, same MinGW-w64 headers and libraries), under Wine
# Then the release step packages the linux and windows trees with
# scripts/release.sh, checks the packages (tests/release/check_packages.sh:
# as root it installs the .deb with dpkg, uses it and purges it) and runs
# README's quick start and by-hand run (tests/release/documented_commands.sh).
# It exits non-zero when anything fails and ends with each run's ctest summary
# and one line "N passed, N failed" over all runs.
#
# Every test run happens inside private network, mount and PID namespaces
# (see tests/hermetic/enter.sh): only loopback exists, names resolve from
# tests/hermetic/hosts and nowhere else, and OVRA_TEST_HERMETIC_DNS=1 is set.
# When no namespace can be made the tests run without it, and without that
# variable, so that tests which resolve names skip themselves.
#
# Environment (all optional):
#   OVRA_BUILD_ROOT        where the trees go (default: build/tests in the repo)
#   OVRA_TEST_TREES        which trees, space-separated (default: all five)
#   OVRA_TEST_JOBS         build jobs and ctest -j for Linux (default: nproc)
#   OVRA_TEST_WINE_JOBS    ctest -j under Wine (default: 2, or 1 below 4 cores)
#   OVRA_TEST_TIME_SCALE   base factor for the tests' time bounds (default 1);
#                          each run gets it multiplied by 2 (asan), 4 (tsan)
#                          or 3 (windows, windows-clang)
#   OVRA_TEST_NO_NAMESPACE set to 1 to run the tests outside any namespace
#   OVRA_TEST_SKIP_INSTALL set to 1 to skip the package step
#   OVRA_TEST_RELEASE      set to 0 to skip the release step (scripts/release.sh
#                          on the linux and windows trees, the package checks,
#                          README's quick start and by-hand run)
#   OVRA_TEST_NETWORK      set to 0 to skip the network fault tests, which run
#                          per tree in the two-host network of scripts/test_network.sh
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$repo/scripts/run_tests.sh"
enter="$repo/tests/hermetic/enter.sh"

say() { printf '== %s\n' "$*"; }
warn() { printf 'run_tests: %s\n' "$*" >&2; }

# find_tool CANDIDATE...: the first candidate that is an executable path or
# a command on PATH.
find_tool() {
    local candidate
    for candidate in "$@"; do
        if [[ "$candidate" == /* ]]; then
            [[ -x "$candidate" ]] && { echo "$candidate"; return 0; }
        elif command -v "$candidate" >/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    warn "none of $* found"
    return 1
}

# ---------------------------------------------------------------------------
# Inside (or, without a namespace, instead of) the namespace: one ctest run.
# run_tests.sh --ctest-inside <build dir> <jobs> <log> <linux|windows>
# ---------------------------------------------------------------------------
ctest_inside() {
    local build_dir="$1" jobs="$2" log="$3" platform="$4"
    if [[ "$platform" == windows ]]; then
        local wine64 wineserver
        wine64="$(find_tool /usr/lib/wine/wine64 wine64)"
        wineserver="$(find_tool /usr/lib/wine/wineserver wineserver)"
        # Whatever happens, no Wine process outlives this run.
        # shellcheck disable=SC2064 # the path is fixed now, while it is known
        trap "$(printf '%q' "$wineserver") -k >/dev/null 2>&1 || true" EXIT
        # The prefix is initialised here, inside the namespace, so that its
        # wineserver starts here and serves nobody outside.
        if ! timeout 600 "$wine64" wineboot -i >"$log.wineboot" 2>&1; then
            warn "wineboot -i failed, see $log.wineboot"
            return 1
        fi
    fi
    local status=0
    ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs" </dev/null 2>&1 |
        tee "$log" || status=$?
    if [[ "$platform" == windows ]]; then
        "$wineserver" -w || status=1
        trap - EXIT
    fi
    return "$status"
}

if [[ "${1:-}" == --ctest-inside ]]; then
    shift
    ctest_inside "$@"
    exit
fi

# ---------------------------------------------------------------------------
# Packages
# ---------------------------------------------------------------------------
packages=(cmake g++ make googletest g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
    iproute2 util-linux clang clang-format libclang-rt-14-dev)
# --- bindings ---
packages+=(python3-build python3-setuptools python3-wheel python3-pytest python3-mypy python3-venv python3-pip
    mono-mcs mono-runtime zip)
# --- end bindings ---
# --- release packages: pkg-config for the examples, dpkg-shlibdeps for the .deb,
# llvm-dlltool/llvm-nm/llvm-readobj and lld-link for the MSVC-style import library ---
packages+=(pkg-config dpkg-dev llvm lld unzip)
# --- end release packages ---
# --- network faults packages: nftables for the faults, vde_switch and wirefilter for delay ---
packages+=(nftables vde-switch vde-wirefilter)
# --- end network faults packages ---
# --- windows clang ---
packages+=(g++-mingw-w64-x86-64-posix lld llvm)
# --- end windows clang ---

install_packages() {
    local missing=() package
    for package in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            missing+=("$package")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    say "installing ${missing[*]}"
    local sudo=()
    if [[ $EUID -ne 0 ]]; then
        if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
            sudo=(sudo -n)
        else
            warn "missing packages (${missing[*]}) and no root to install them"
            return 1
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq </dev/null
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
}

# ---------------------------------------------------------------------------
# Formatting
# ---------------------------------------------------------------------------
check_format() {
    local dirs=() dir
    for dir in include src tests demo tools bench examples fuzz soak; do
        [[ -d "$repo/$dir" ]] && dirs+=("$repo/$dir")
    done
    local files=()
    mapfile -d '' files < <(find "${dirs[@]}" -type f \
        \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' \) -print0 | sort -z)
    if [[ ${#files[@]} -eq 0 ]]; then
        format_summary="clang-format: no sources"
        return 0
    fi
    if clang-format --dry-run --Werror "${files[@]}"; then
        format_summary="clang-format: clean (${#files[@]} files)"
    else
        format_summary="clang-format: FAILED (run clang-format -i on the files above)"
        return 1
    fi
}

# ---------------------------------------------------------------------------
# Thread-safety analysis: the library's layers compiled by clang with
# -Wthread-safety -Werror. Nothing is linked or run.
# ---------------------------------------------------------------------------
check_thread_safety() {
    local dir="$build_root/thread-safety" log="$log_dir/thread-safety.log" clangxx clangc
    clangxx="$(find_tool clang++-14 clang++)" || return 1
    clangc="$(find_tool clang-14 clang)" || return 1
    if cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DOVRA_BUILD_TESTS=OFF \
        -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_C_COMPILER="$clangc" \
        "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" >"$log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" --target ovra_layer_common ovra_layer_net ovra_layer_delivery \
            ovra_layer_endpoint ovra_layer_client ovra_layer_api ovra_layer_api_shared >>"$log" 2>&1; then
        thread_safety_summary="thread-safety analysis: clean"
        return 0
    fi
    warn "the thread-safety compile failed; the end of $log:"
    tail -n 40 "$log" >&2
    thread_safety_summary="thread-safety analysis: FAILED, see $log"
    return 1
}

# ---------------------------------------------------------------------------
# Builds
# ---------------------------------------------------------------------------
cmake_args_of() {
    case "$1" in
        linux) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
        asan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_SANITIZE=address" ;;
        tsan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_SANITIZE=thread" ;;
        windows) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$repo/cmake/toolchain-mingw64.cmake" ;;
        # --- windows clang ---
        windows-clang) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$repo/cmake/toolchain-mingw64-clang.cmake" ;;
        # --- end windows clang ---
        *) return 1 ;;
    esac
}

time_factor_of() {
    case "$1" in
        linux) echo 1 ;;
        asan) echo 2 ;;
        tsan) echo 4 ;;
        windows) echo 3 ;;
        # --- windows clang ---
        windows-clang) echo 3 ;;
        # --- end windows clang ---
    esac
}

# --- windows clang ---
# platform_of TREE: windows for the trees whose tests run under Wine.
platform_of() {
    case "$1" in
        windows | windows-clang) echo windows ;;
        *) echo linux ;;
    esac
}
# --- end windows clang ---

build_tree() {
    local tree="$1" dir="$build_root/$1" log="$log_dir/$1.build.log"
    local args
    args="$(cmake_args_of "$tree")"
    # shellcheck disable=SC2086 # the arguments are words
    if cmake -S "$repo" -B "$dir" $args >"$log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
        return 0
    fi
    warn "$tree: build failed; the end of $log:"
    tail -n 80 "$log" >&2
    return 1
}

# ---------------------------------------------------------------------------
# Test runs
# ---------------------------------------------------------------------------
# The words that run a command inside the namespace (empty: none).
launcher=()
namespace_note=""

find_namespace() {
    launcher=()
    if [[ "${OVRA_TEST_NO_NAMESPACE:-0}" == 1 ]]; then
        namespace_note="no namespace (OVRA_TEST_NO_NAMESPACE=1): name-resolving tests skip"
        return 0
    fi
    # A PID namespace as well, where it can be had, so that nothing a test
    # run starts can outlive it; --kill-child takes the namespace down when
    # unshare itself is killed (a cancelled CI job).
    local pid_words="--pid --kill-child --mount-proc"
    unshare --help 2>/dev/null | grep -q -- --kill-child || pid_words="--pid --fork --mount-proc"
    local -a candidates=("unshare --net --mount $pid_words" "unshare --net --mount")
    candidates+=("unshare --user --map-root-user --net --mount $pid_words"
        "unshare --user --map-root-user --net --mount")
    [[ $EUID -ne 0 ]] && candidates=("${candidates[@]:2}")
    local candidate
    for candidate in "${candidates[@]}"; do
        # shellcheck disable=SC2206 # the candidate is words
        local -a command=($candidate)
        if "${command[@]}" true </dev/null >/dev/null 2>&1; then
            launcher=("${command[@]}" bash "$enter")
            namespace_note="hermetic namespace: ${command[*]}"
            # The namespace can be made; if it cannot be made hermetic,
            # something is wrong with the machine or tests/hermetic.
            if ! "${launcher[@]}" true </dev/null; then
                warn "the namespace cannot be made hermetic (see above)"
                return 1
            fi
            return 0
        fi
    done
    namespace_note="no namespace could be made: name-resolving tests skip"
    warn "$namespace_note"
}

# Disabling address randomisation keeps ThreadSanitizer's fixed memory layout
# free on kernels with high mmap entropy; where the personality call is not
# allowed the run goes without it.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
fi

run_tree() {
    local tree="$1" dir="$build_root/$1" log="$log_dir/$1.ctest.log"
    local platform=linux jobs_here="$jobs" scale
    scale="$(awk -v base="$time_scale" -v factor="$(time_factor_of "$tree")" \
        'BEGIN { printf "%g", base * factor }')"
    local -a environment=(OVRA_TEST_TIME_SCALE="$scale") prefix=()
    # No summary line may survive from an earlier run.
    rm -f "$log" "$log.wineboot"
    if [[ "$(platform_of "$tree")" == windows ]]; then
        platform=windows
        jobs_here="$wine_jobs"
        # A prefix and a home of the run's own: whatever Wine writes (the
        # prefix, menu entries, caches) lands there and goes with it.
        wine_root="$(mktemp -d "${TMPDIR:-/tmp}/ovra-wine.XXXXXX")"
        mkdir -p "$wine_root/home"
        # No Mono, Gecko or menu builder: the tests are console programs.
        environment+=(WINEPREFIX="$wine_root/prefix" WINEARCH=win64 WINEDEBUG=-all
            WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" HOME="$wine_root/home"
            XDG_CONFIG_HOME="$wine_root/home/.config" XDG_DATA_HOME="$wine_root/home/.local/share"
            XDG_CACHE_HOME="$wine_root/home/.cache")
    else
        environment+=(ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
            UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
            TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1")
        [[ "$tree" == tsan ]] && prefix=("${no_aslr[@]}")
    fi
    local status=0
    env "${environment[@]}" "${prefix[@]}" "${launcher[@]}" \
        bash "$self" --ctest-inside "$dir" "$jobs_here" "$log" "$platform" || status=$?
    cleanup_wine
    return "$status"
}

wine_root=""
cleanup_wine() {
    if [[ -n "$wine_root" && -d "$wine_root" ]]; then
        local wineserver
        if [[ -d "$wine_root/prefix" ]] &&
            wineserver="$(find_tool /usr/lib/wine/wineserver wineserver 2>/dev/null)"; then
            WINEPREFIX="$wine_root/prefix" "$wineserver" -k >/dev/null 2>&1 || true
        fi
        rm -rf "$wine_root"
    fi
    wine_root=""
}
trap cleanup_wine EXIT

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------
unset OVRA_TEST_HERMETIC_DNS
build_root="${OVRA_BUILD_ROOT:-$repo/build/tests}"
log_dir="$build_root/logs"
jobs="${OVRA_TEST_JOBS:-$(nproc)}"
if [[ -n "${OVRA_TEST_WINE_JOBS:-}" ]]; then
    wine_jobs="$OVRA_TEST_WINE_JOBS"
elif [[ "$(nproc)" -ge 4 ]]; then
    wine_jobs=2
else
    wine_jobs=1
fi
time_scale="${OVRA_TEST_TIME_SCALE:-1}"
read -r -a trees <<<"${OVRA_TEST_TREES:-linux asan tsan windows windows-clang}"

failures=0
started=$SECONDS
stage_start=$SECONDS
timings=()
note_time() { timings+=("$(printf '%-24s %4ds' "$1" $((SECONDS - stage_start)))"); stage_start=$SECONDS; }

if [[ "${OVRA_TEST_SKIP_INSTALL:-0}" != 1 ]]; then
    install_packages || { warn "package installation failed"; exit 1; }
    note_time "packages"
fi
mkdir -p "$log_dir"

say "formatting"
format_summary=""
check_format || failures=$((failures + 1))
note_time "clang-format"

say "thread-safety analysis"
thread_safety_summary=""
check_thread_safety || failures=$((failures + 1))
note_time "thread-safety compile"

find_namespace || exit 1
say "$namespace_note"

declare -A summary
total_passed=0
total_failed=0
for tree in "${trees[@]}"; do
    cmake_args_of "$tree" >/dev/null || { warn "unknown tree '$tree'"; exit 2; }
    say "$tree: build"
    if ! build_tree "$tree"; then
        note_time "$tree build"
        summary[$tree]="build failed, see $log_dir/$tree.build.log"
        total_failed=$((total_failed + 1))
        failures=$((failures + 1))
        continue
    fi
    note_time "$tree build"
    say "$tree: tests"
    run_status=0
    run_tree "$tree" || run_status=$?
    note_time "$tree tests"
    log="$log_dir/$tree.ctest.log"
    line="$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" 2>/dev/null | tail -n 1 || true)"
    if [[ "$line" =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed="${BASH_REMATCH[1]}"
        total=$((BASH_REMATCH[2]))
        total_passed=$((total_passed + total - failed))
        total_failed=$((total_failed + failed))
        summary[$tree]="$line"
        if [[ $run_status -ne 0 && $failed -eq 0 ]]; then
            # ctest passed but the run around it did not (wineboot, wineserver).
            summary[$tree]="$line; the run itself failed (status $run_status)"
            total_failed=$((total_failed + 1))
        fi
    else
        summary[$tree]="no ctest summary (status $run_status), see $log"
        total_failed=$((total_failed + 1))
    fi
    [[ $run_status -eq 0 ]] || failures=$((failures + 1))
done

# --- bindings ---
# The Python and .NET bindings against the linux tree's library and sample
# server, inside the namespace like the ctest runs (bindings/test_bindings.sh).
if [[ " ${trees[*]} " == *" linux "* && "${summary[linux]:-}" != "build failed"* ]]; then
    say "bindings: tests"
    bindings_log="$log_dir/bindings.log"
    bindings_status=0
    env OVRA_TEST_TIME_SCALE="$time_scale" "${launcher[@]}" \
        bash "$repo/bindings/test_bindings.sh" "$build_root/linux" "$build_root/bindings" </dev/null \
        >"$bindings_log" 2>&1 || bindings_status=$?
    bindings_lines=()
    for binding in python dotnet; do
        line="$(grep -E "^$binding: [0-9]+ passed, [0-9]+ failed" "$bindings_log" | tail -n 1 || true)"
        if [[ "$line" =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
            total_passed=$((total_passed + BASH_REMATCH[1]))
            total_failed=$((total_failed + BASH_REMATCH[2]))
            bindings_lines+=("$line")
        else
            total_failed=$((total_failed + 1))
            bindings_lines+=("$binding: no summary, see $bindings_log")
        fi
    done
    if [[ $bindings_status -ne 0 ]]; then
        failures=$((failures + 1))
        warn "bindings tests failed; the end of $bindings_log:"
        tail -n 40 "$bindings_log" >&2
    fi
    note_time "bindings tests"
else
    bindings_lines=("bindings: not run (they need the linux tree)")
fi
# --- end bindings ---
# --- release: scripts/release.sh on this run's linux and windows trees, the packages it made, and README's commands ---
# Runs when both trees are in OVRA_TEST_TREES and built, unless OVRA_TEST_RELEASE=0.
# check_packages.sh installs the .deb with dpkg and purges it again (as root only).
release_summary=""
if [[ "${OVRA_TEST_RELEASE:-1}" != 0 && " ${trees[*]} " == *" linux "* && " ${trees[*]} " == *" windows "* ]]; then
    release_log="$log_dir/release.log"
    say "release: packages, their checks, README's commands (log: $release_log)"
    release_step=""
    if [[ "${summary[linux]:-}" == "build failed"* || "${summary[windows]:-}" == "build failed"* ]]; then
        release_step="not run: a tree did not build"
    elif ! OVRA_RELEASE_LINUX_BUILD_DIR="$build_root/linux" OVRA_RELEASE_WINDOWS_BUILD_DIR="$build_root/windows" \
        OVRA_RELEASE_JOBS="$jobs" bash "$repo/scripts/release.sh" "$build_root/dist" >"$release_log" 2>&1; then
        release_step="scripts/release.sh failed"
    elif ! bash "$repo/tests/release/check_packages.sh" "$build_root/dist" "$repo" "$build_root/release_check" \
        >>"$release_log" 2>&1; then
        release_step="the package checks failed"
    elif ! bash "$repo/tests/release/documented_commands.sh" "$repo" "$build_root/documented_commands" \
        >>"$release_log" 2>&1; then
        release_step="README's commands failed"
    fi
    if [[ -z "$release_step" ]]; then
        release_summary="release: packages built and checked, README's commands ran ($build_root/dist)"
        total_passed=$((total_passed + 1))
    else
        release_summary="release: FAILED, $release_step, see $release_log"
        warn "$release_summary; the end of the log:"
        tail -n 40 "$release_log" >&2 || true
        total_failed=$((total_failed + 1))
        failures=$((failures + 1))
    fi
    note_time "release"
fi
# --- end release ---
# --- network faults ---
# The network fault tests (label "network") of every tree that built, in the
# two-host network that scripts/test_network.sh makes in namespaces of its own.
# The server host runs the Linux fault server, built here when no Linux tree is.
network_summary=()
if [[ "${OVRA_TEST_NETWORK:-1}" != 0 ]]; then
    fault_server="$build_root/linux/tests/network_faults/ovra_fault_server"
    if [[ ! -x "$fault_server" ]]; then
        fault_server="$build_root/network-host/tests/network_faults/ovra_fault_server"
        cmake -S "$repo" -B "$build_root/network-host" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            >"$log_dir/network-host.build.log" 2>&1 &&
            cmake --build "$build_root/network-host" --target ovra_fault_server -j "$jobs" \
                >>"$log_dir/network-host.build.log" 2>&1 || warn "the fault server did not build"
    fi
    for tree in "${trees[@]}"; do
        [[ "${summary[$tree]:-}" == "build failed"* ]] && continue
        say "$tree: network faults"
        network_log="$log_dir/$tree.network.log"
        network_platform="$(platform_of "$tree")"
        network_prefix=()
        [[ "$tree" == tsan ]] && network_prefix=("${no_aslr[@]}")
        network_status=0
        env OVRA_TEST_TIME_SCALE="$(awk -v base="$time_scale" -v factor="$(time_factor_of "$tree")" \
            'BEGIN { printf "%g", base * factor }')" OVRA_NET_FAULT_SERVER="$fault_server" \
            ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
            UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
            "${network_prefix[@]}" bash "$repo/scripts/test_network.sh" run "$build_root/$tree" "$network_platform" \
            "$network_log" || network_status=$?
        note_time "$tree network"
        if [[ $network_status -eq 77 ]]; then
            network_summary+=("$(printf '%-8s %s' "$tree:" "network faults skipped (no namespaces)")")
        elif [[ $network_status -eq 0 ]]; then
            total_passed=$((total_passed + 1))
            network_summary+=("$(printf '%-8s %s' "$tree:" "network faults passed")")
        else
            total_failed=$((total_failed + 1))
            failures=$((failures + 1))
            network_summary+=("$(printf '%-8s %s' "$tree:" "network faults FAILED, see $network_log")")
        fi
    done
fi
# --- end network faults ---

# --- fuzzing: each libFuzzer target for OVRA_TEST_FUZZ_SECONDS (default 60; 0 skips), Linux only ---
fuzz_seconds="${OVRA_TEST_FUZZ_SECONDS:-60}"
if [[ "$fuzz_seconds" != 0 ]]; then
    say "fuzzing: ${fuzz_seconds} s per target"
    if OVRA_FUZZ_BUILD_DIR="$build_root/fuzz" bash "$repo/scripts/run_fuzz.sh" --seconds "$fuzz_seconds" \
        >"$log_dir/fuzz.log" 2>&1; then
        grep -E '^(==|   [0-9?]+ executions)' "$log_dir/fuzz.log" || true
    else
        warn "fuzzing failed; the end of $log_dir/fuzz.log:"
        tail -n 40 "$log_dir/fuzz.log" >&2
        total_failed=$((total_failed + 1))
        failures=$((failures + 1))
    fi
    note_time "fuzzing"
fi
# --- end fuzzing ---

echo
say "timings"
printf '   %s\n' "${timings[@]}"
printf '   %-24s %4ds\n' "total" $((SECONDS - started))
echo
say "summary"
echo "$format_summary"
echo "$thread_safety_summary"
for tree in "${trees[@]}"; do
    printf '%-14s %s\n' "$tree:" "${summary[$tree]:-not run}"
done
# --- bindings ---
printf '%s\n' "${bindings_lines[@]}"
# --- end bindings ---
[[ -z "$release_summary" ]] || echo "$release_summary"
[[ ${#network_summary[@]} -eq 0 ]] || printf '%s\n' "${network_summary[@]}"
echo "$total_passed passed, $total_failed failed"
[[ $failures -eq 0 && $total_failed -eq 0 ]]
