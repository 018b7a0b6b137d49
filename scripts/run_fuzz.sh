#!/usr/bin/env bash
# Fuzzing on Linux with clang's libFuzzer (ASan + UBSan):
#   bash scripts/run_fuzz.sh [--seconds N] [--target NAME]...
#
# Builds each fuzz target of fuzz/ (frame_decoder, config_validation,
# capture_reader) with clang++ -fsanitize=fuzzer,address,undefined together
# with the library's own sources and the capture reader's (tools/capture), then runs each for N seconds (default 60) from a working copy of
# its seed corpus with its dictionary, one target after another. It prints
# each target's executions and exits non-zero when a target found a failure
# (the crashing input is left in the build directory and named in the log).
#
# Environment: OVRA_FUZZ_BUILD_DIR (default build/fuzz in the repo),
# CLANGXX (default clang++-14, then clang++).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=60
targets=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --target) targets+=("$2"); shift 2 ;;
        *) echo "usage: run_fuzz.sh [--seconds N] [--target NAME]..." >&2; exit 2 ;;
    esac
done
[[ ${#targets[@]} -gt 0 ]] || targets=(frame_decoder config_validation capture_reader)

cxx="${CLANGXX:-}"
if [[ -z "$cxx" ]]; then
    cxx="$(command -v clang++-14 || command -v clang++ || true)"
fi
[[ -n "$cxx" ]] || { echo "run_fuzz: clang++ not found" >&2; exit 1; }

build="${OVRA_FUZZ_BUILD_DIR:-$repo/build/fuzz}"
mkdir -p "$build/obj"
flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror
    -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -I"$repo/include" -I"$repo/src" -I"$repo" -I"$repo/tools")

# The library, as the Linux build has it.
mapfile -t sources < <(cd "$repo/src" && ls common/*.cpp net/*.cpp net/posix/*.cpp delivery/*.cpp endpoint/*.cpp \
    client/*.cpp api/*.cpp | grep -v windows_dll_main)
mapfile -t -O "${#sources[@]}" sources < <(cd "$repo/src" && ls ../tools/capture/*.cpp)
objects=()
for source in "${sources[@]}"; do
    object="$build/obj/${source//\//_}.o"
    if [[ ! -f "$object" || "$repo/src/$source" -nt "$object" ]] || find "$repo/src" "$repo/tools/capture" -name '*.h' -newer "$object" | grep . >/dev/null; then
        "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$repo/src/$source" -o "$object" &
    fi
    objects+=("$object")
done
wait

status=0
for target in "${targets[@]}"; do
    binary="$build/${target}_fuzzer"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer "$repo/fuzz/${target}_target.cpp" "${objects[@]}" -lpthread -o "$binary"
    work="$build/corpus/$target"
    mkdir -p "$work" "$build/artifacts/$target"
    cp -n "$repo/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true
    log="$build/$target.log"
    echo "== $target: ${seconds} s"
    run_status=0
    (cd "$build/artifacts/$target" &&
        "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -dict="$repo/fuzz/$target.dict" -artifact_prefix="$build/artifacts/$target/" "$work" \
            >"$log" 2>&1) || run_status=$?
    executions="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?')"
    echo "   $executions executions, corpus $(ls "$work" | wc -l) inputs, log $log"
    if [[ $run_status -ne 0 ]]; then
        echo "   FAILED (status $run_status); the end of the log:"
        tail -n 30 "$log"
        status=1
    fi
done
exit "$status"
