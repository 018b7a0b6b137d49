#!/usr/bin/env bash
# step.sh SOURCE_DIR LINUX_BUILD_DIR WORK_DIR STEP [ARGS...]
#
# One of the steps that tests/runner registers as a test of the Linux tree:
#   bindings python|dotnet        bindings/test_bindings.sh against the tree
#   fuzz                          scripts/run_fuzz.sh, each target for
#                                 OVRA_TEST_FUZZ_SECONDS (unset or 0: skipped)
# A skipped step exits 77.
set -euo pipefail
source_dir="$1" build_dir="$2" work_dir="$3" step="$4"
shift 4
skip() { echo "SKIPPED: $*"; exit 77; }
mkdir -p "$work_dir"
case "$step" in
    bindings)
        exec bash "$source_dir/bindings/test_bindings.sh" "$build_dir" "$work_dir/bindings_$1" "$1"
        ;;
    fuzz)
        seconds="${OVRA_TEST_FUZZ_SECONDS:-0}"
        [[ "$seconds" != 0 ]] || skip "set OVRA_TEST_FUZZ_SECONDS to fuzz each target that long"
        OVRA_FUZZ_BUILD_DIR="$work_dir/fuzz" exec bash "$source_dir/scripts/run_fuzz.sh" --seconds "$seconds"
        ;;
    *)
        echo "step.sh: unknown step $step" >&2
        exit 2
        ;;
esac
