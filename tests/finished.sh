#!/usr/bin/env bash
# finished.sh CLOSING PROGRAM [ARGS...]
#
# Runs a test program and passes it only when it ran to its end: it exited 0
# and printed its closing line, CLOSING (an extended regular expression
# matched against whole lines; "gtest" stands for GoogleTest's closing
# "[  PASSED  ] N tests." with no "[  FAILED  ]" line anywhere). A program
# that ends early with status 0 would otherwise pass; under Wine, a process
# whose server went away mid-request does. Any other status is passed on
# as it is, so that a skip (77) stays a skip.
set -uo pipefail
[[ $# -ge 2 ]] || { echo "finished.sh: CLOSING PROGRAM [ARGS...]" >&2; exit 2; }
closing="$1"
shift
failed=''
if [[ "$closing" == gtest ]]; then
    closing='^\[  PASSED  \] [0-9]+ tests?\.'
    failed='^\[  FAILED  \]'
fi
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [[ $status -ne 0 ]]; then
    # Said only for a failure, so that one that printed nothing (a program
    # that never started, or one killed at once) still tells its status.
    [[ $status -eq 77 ]] || echo "finished.sh: $* exited with status $status" >&2
    exit "$status"
fi
# Wine's programs end their lines with CR LF.
if [[ -n "$failed" ]] && tr -d '\r' <"$output" | grep -Eq -- "$failed"; then
    echo "finished.sh: $* exited 0 but reported a failed test" >&2
    exit 1
fi
if ! tr -d '\r' <"$output" | grep -Eq -- "$closing"; then
    echo "finished.sh: $* exited 0 without its closing line /$closing/: it did not run to its end" >&2
    exit 1
fi
