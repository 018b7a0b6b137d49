#!/usr/bin/env bash
# The project's test command: bash scripts/run_tests.sh
#
# A bootstrap over CMakePresets.json (docs/testing.md tells the whole story):
# it installs the packages that are missing, checks the formatting, builds
# the trees (in parallel), runs each tree's workflow preset inside a private,
# hermetic namespace (tests/hermetic/enter.sh), then the release, fuzz and
# network-fault steps, and ends with the timings, one line per run and
#   N passed, N failed
# counted from the JUnit files that ctest writes. It exits non-zero when
# anything failed.
#
# Environment (all optional):
#   OVRA_TEST_TREES          which trees (default: linux asan tsan windows windows-clang)
#   OVRA_TEST_JOBS           build jobs, and ctest -j of the Linux trees (default: nproc)
#   OVRA_TEST_BUILDS         trees built at once (default: all of them)
#   OVRA_TEST_WINE_JOBS      ctest -j of the Windows trees (default: 2, or 1 below 4 cores)
#   OVRA_TEST_RELEASE=0      no release step (it needs the linux tree)
#   OVRA_TEST_NETWORK=0      no network-fault runs
#   OVRA_TEST_FUZZ_SECONDS   libFuzzer seconds per target (default 60; 0: none)
#   OVRA_TEST_NO_NAMESPACE=1 tests outside any namespace (name-resolving tests skip)
#   OVRA_TEST_SKIP_INSTALL=1 no package step
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
# shellcheck source=scripts/lib/packages.sh
source "$repo/scripts/lib/packages.sh"

say() { printf '== %s\n' "$*"; }
warn() { printf 'run_tests: %s\n' "$*" >&2; }

read -r -a trees <<<"${OVRA_TEST_TREES:-linux asan tsan windows windows-clang}"
jobs="${OVRA_TEST_JOBS:-$(nproc)}"
wine_jobs="${OVRA_TEST_WINE_JOBS:-$([[ $(nproc) -ge 4 ]] && echo 2 || echo 1)}"
fuzz_seconds="${OVRA_TEST_FUZZ_SECONDS:-60}"
log_dir="$repo/build/logs"
results="$log_dir/results"
selected() { [[ " ${trees[*]} " == *" $1 "* ]]; }
for tree in "${trees[@]}"; do
    case "$tree" in
        linux | asan | tsan | windows | windows-clang) ;;
        *) warn "unknown tree '$tree'"; exit 2 ;;
    esac
done

started=$SECONDS
# Every background step runs in a process group of its own (job control),
# so that whatever ends this command ends them and all they started too.
set -m
background=()
end_background() {
    local group
    for group in "${background[@]}"; do kill -- "-$group" 2>/dev/null || true; done
}
trap end_background EXIT
# timed NAME COMMAND...: runs COMMAND, notes its time under NAME.
timed() {
    local name="$1" start=$SECONDS status=0
    shift
    "$@" || status=$?
    printf '%-26s %4ds\n' "$name" $((SECONDS - start)) >>"$log_dir/timings"
    return "$status"
}
# fail_step NAME LOG: a step that failed without a JUnit file of its own.
fail_step() {
    printf '%s: FAILED, see %s\n' "$1" "$2" >>"$results/steps"
    warn "$1 failed; the end of $2:"
    tail -n 40 "$2" >&2 || true
}

# ---------------------------------------------------------------------------
if [[ "${OVRA_TEST_SKIP_INSTALL:-0}" != 1 ]]; then
    ovra_require_packages "${ovra_packages_linux_build[@]}" "${ovra_packages_windows_build[@]}" \
        googletest g++-mingw-w64-x86-64 wine64 iproute2 util-linux python3 \
        clang clang-format libclang-rt-14-dev lld llvm \
        python3-build python3-setuptools python3-wheel python3-pytest python3-mypy python3-venv python3-pip \
        nuget zip unzip pkg-config dpkg-dev file xz-utils git lintian psmisc mmdebstrap \
        "${ovra_packages_docs_test[@]}" "${ovra_packages_capture_test[@]}" nftables vde-switch vde-wirefilter ||
        { warn "package installation failed"; exit 1; }
fi
# The .NET tests' NuGet packages, restored while the network is there: the
# bindings test runs in the hermetic namespace and finds them in the cache.
if ! command -v dotnet >/dev/null; then
    say "dotnet not found: the .NET steps are skipped"
elif ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore \
    bindings/dotnet/tests/Ovra.TcpClient.Tests/Ovra.TcpClient.Tests.csproj >/dev/null 2>&1; then
    warn "dotnet restore of the .NET tests failed"
fi
rm -rf "$log_dir"
mkdir -p "$results"
: >"$log_dir/timings"
# No result of an earlier run may be counted.
rm -f build/*/ctest-junit*.xml

say "formatting"
mapfile -d '' sources < <(find include src testing tests demo tools bench examples fuzz soak -type f \
    \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' \) -print0 2>/dev/null | sort -z)
if timed clang-format clang-format --dry-run --Werror "${sources[@]}" 2>"$log_dir/clang-format.log"; then
    echo "clang-format: clean (${#sources[@]} files)" >>"$results/steps"
else
    fail_step "clang-format (run clang-format -i on the files named)" "$log_dir/clang-format.log"
fi

# ---------------------------------------------------------------------------
# The namespace: the first of these that can be made, hermetic.
launcher=()
if [[ "${OVRA_TEST_NO_NAMESPACE:-0}" == 1 ]]; then
    say "no namespace (OVRA_TEST_NO_NAMESPACE=1): name-resolving tests skip"
else
    pid_words="--pid --kill-child --mount-proc"
    unshare --help 2>/dev/null | grep -q -- --kill-child || pid_words="--pid --fork --mount-proc"
    candidates=("unshare --net --mount $pid_words" "unshare --net --mount"
        "unshare --user --map-root-user --net --mount $pid_words" "unshare --user --map-root-user --net --mount")
    [[ $EUID -ne 0 ]] && candidates=("${candidates[@]:2}")
    for candidate in "${candidates[@]}"; do
        read -r -a words <<<"$candidate"
        if "${words[@]}" true </dev/null >/dev/null 2>&1; then
            launcher=("${words[@]}" bash "$repo/tests/hermetic/enter.sh")
            # It can be made; if it cannot be made hermetic, the machine or
            # tests/hermetic is at fault.
            "${launcher[@]}" true </dev/null || { warn "the namespace cannot be made hermetic"; exit 1; }
            say "hermetic namespace: $candidate"
            break
        fi
    done
    [[ ${#launcher[@]} -gt 0 ]] || warn "no namespace could be made: name-resolving tests skip"
fi
# Disabling address randomisation keeps ThreadSanitizer's fixed memory layout
# free on kernels with high mmap entropy, where the personality call is allowed.
no_aslr=()
setarch "$(uname -m)" -R true 2>/dev/null && no_aslr=(setarch "$(uname -m)" -R)

# ---------------------------------------------------------------------------
# Builds: the thread-safety compile and every tree, OVRA_TEST_BUILDS of them
# at once (default: all), OVRA_TEST_JOBS jobs each.
builds_at_once="${OVRA_TEST_BUILDS:-99}"
say "building ${trees[*]} and the thread-safety compile ($jobs jobs each)"
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
build_tree() {
    cmake --preset "$1" >"$log_dir/$1.build.log" 2>&1 && cmake --build --preset "$1" >>"$log_dir/$1.build.log" 2>&1
}
declare -A build_pid
for tree in thread-safety "${trees[@]}"; do
    while [[ $(jobs -rp | wc -l) -ge $builds_at_once ]]; do wait -n || true; done
    timed "$tree build" build_tree "$tree" &
    build_pid[$tree]=$!
    background+=($!)
done
declare -A built
for tree in thread-safety "${trees[@]}"; do
    if wait "${build_pid[$tree]}"; then
        built[$tree]=1
    else
        fail_step "$tree build" "$log_dir/$tree.build.log"
    fi
done
[[ -n "${built[thread-safety]:-}" ]] && echo "thread-safety analysis: clean" >>"$results/steps"

# ---------------------------------------------------------------------------
# The workflows: the Linux trees one after another with all jobs, the Windows
# trees beside them with OVRA_TEST_WINE_JOBS (Wine is slow, not busy).
workflow() {
    local tree="$1" parallel="$jobs" prefix=()
    [[ -n "${built[$tree]:-}" ]] || return 0
    [[ "$tree" == windows* ]] && parallel="$wine_jobs"
    [[ "$tree" == tsan ]] && prefix=("${no_aslr[@]}")
    say "$tree: tests"
    if ! timed "$tree tests" env CTEST_PARALLEL_LEVEL="$parallel" "${prefix[@]}" "${launcher[@]}" \
        cmake --workflow --preset "$tree" </dev/null >"$log_dir/$tree.ctest.log" 2>&1; then
        warn "$tree: tests failed; the end of $log_dir/$tree.ctest.log:"
        tail -n 60 "$log_dir/$tree.ctest.log" >&2
    fi
}
# lane TREE...: the trees' workflows one after another.
lane() {
    local tree
    for tree in "$@"; do
        if selected "$tree"; then workflow "$tree"; fi
    done
}

# The release tests (label release, registered in the linux tree; they build
# their own trees from clones of the commit), outside the namespace: the
# package checks install the .debs and the fresh Debian root downloads
# packages; fuzzing, which needs no namespace either.
release_step() {
    [[ "${OVRA_TEST_RELEASE:-1}" != 0 && -n "${built[linux]:-}" ]] || return 0
    say "release: packages and their checks, two releases compared, a fresh root, README's commands"
    timed release ctest --preset release -j 1 </dev/null >"$log_dir/release.log" 2>&1 ||
        warn "release failed, see $log_dir/release.log"
}
fuzz_step() {
    [[ "$fuzz_seconds" != 0 && -n "${built[linux]:-}" ]] || return 0
    say "fuzzing: $fuzz_seconds s per target"
    timed fuzzing env OVRA_TEST_FUZZ_SECONDS="$fuzz_seconds" ctest --preset fuzz </dev/null \
        >"$log_dir/fuzz.log" 2>&1 || warn "fuzzing failed, see $log_dir/fuzz.log"
}

lane windows windows-clang &
wine_lane_pid=$!
background+=($!)
lane linux asan tsan
# The release and fuzz steps build and package on the Linux trees' cores,
# beside the Windows tests.
release_step &
release_pid=$!
background+=($!)
fuzz_step
wait "$release_pid" || true
wait "$wine_lane_pid" || true

# ---------------------------------------------------------------------------
# The network-fault tests (label network) of every tree, each in the
# two-host network of scripts/test_network.sh, which makes its own
# namespaces and so cannot run inside ours; the runs never meet.
# preset_environment TREE: the environment of the tree's test preset, as
# NAME=VALUE words (the time factor and the sanitizer options).
preset_environment() {
    python3 -c 'import json, sys
for preset in json.load(open("CMakePresets.json"))["testPresets"]:
    if preset["name"] == sys.argv[1]:
        print(" ".join(f"{k}={v}" for k, v in preset.get("environment", {}).items()))' "$1"
}
network_run() {
    local tree="$1" platform=linux prefix=() status=0 environment=()
    [[ "$tree" == windows* ]] && platform=windows
    [[ "$tree" == tsan ]] && prefix=("${no_aslr[@]}")
    read -r -a environment <<<"$(preset_environment "$tree")"
    timed "$tree network" env "${environment[@]}" \
        OVRA_NET_FAULT_SERVER="$repo/build/linux/tests/network_faults/ovra_fault_server" \
        "${prefix[@]}" bash scripts/test_network.sh run "build/$tree" "$platform" "$log_dir/$tree.network.log" \
        -L network --output-junit "$repo/build/$tree/ctest-junit-network.xml" </dev/null || status=$?
    if [[ $status -eq 77 ]]; then
        echo "$tree network: skipped (no namespaces)" >>"$results/steps"
    elif [[ $status -ne 0 && ! -f "build/$tree/ctest-junit-network.xml" ]]; then
        fail_step "$tree network" "$log_dir/$tree.network.log"
    fi
}
if [[ "${OVRA_TEST_NETWORK:-1}" != 0 ]]; then
    if [[ -x build/linux/tests/network_faults/ovra_fault_server ]]; then
        say "network faults: ${trees[*]}"
        network_pids=()
        for tree in "${trees[@]}"; do
            [[ -n "${built[$tree]:-}" ]] || continue
            network_run "$tree" &
            network_pids+=($!)
            background+=($!)
        done
        for pid in "${network_pids[@]}"; do wait "$pid" || true; done
    else
        echo "network faults: FAILED, they need the linux tree's fault server" >>"$results/steps"
    fi
fi

# All waited for: none of those groups is ours any more.
background=()

# ---------------------------------------------------------------------------
echo
say "timings"
sed 's/^/   /' "$log_dir/timings"
printf '   %-26s %4ds\n' total $((SECONDS - started))
echo
say "summary"
cat "$results/steps"
mapfile -t junit_files < <(ls build/*/ctest-junit*.xml 2>/dev/null)
python3 - "${junit_files[@]}" <<'EOF'
import sys
import xml.etree.ElementTree as ET

passed = failed = 0
for path in sys.argv[1:]:
    counts = {"run": 0, "fail": 0, "skipped": 0}
    failures = []
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "run":
            counts["run"] += 1
        elif status in ("notrun", "disabled"):
            counts["skipped"] += 1
        else:
            counts["fail"] += 1
            failures.append(case.get("name"))
    passed += counts["run"]
    failed += counts["fail"]
    line = f"{path}: {counts['run']} passed, {counts['fail']} failed, {counts['skipped']} skipped"
    print(line + (f" ({', '.join(failures)})" if failures else ""))
with open("build/logs/results/counts", "w") as out:
    out.write(f"{passed} {failed}\n")
EOF
read -r passed failed <"$results/counts"
# A step without a JUnit file of its own (a build, the formatting) counts once.
step_failures="$(grep -c 'FAILED' "$results/steps" || true)"
failed=$((failed + step_failures))
# A tree that built but left no JUnit file failed around its tests.
for tree in "${trees[@]}"; do
    if [[ -n "${built[$tree]:-}" && ! -f "build/$tree/ctest-junit.xml" ]]; then
        echo "$tree: no test results, see $log_dir/$tree.ctest.log"
        failed=$((failed + 1))
    fi
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
