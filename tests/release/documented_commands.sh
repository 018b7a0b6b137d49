#!/usr/bin/env bash
# Runs README's quick start and its by-hand run of the demo exactly as they
# are written, from the top of the source tree, and checks that the demo
# received messages on all three endpoints each time:
#
#   documented_commands.sh SOURCE_DIR WORK_DIR
#
# The quick start builds build/quickstart/, which the by-hand run then uses.
set -euo pipefail

source_dir="$(cd "$1" && pwd)" work_dir="$2"
fail() { echo "documented_commands: $*" >&2; exit 1; }
step() { echo "-- $*"; }
rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"

# received_on_every_endpoint LOG: the demo's closing lines show messages on
# endpoints 0, 1 and 2.
received_on_every_endpoint() {
    local id
    for id in 0 1 2; do
        grep -qE "^client=$id messages=[1-9][0-9]* " "$1" || return 1
    done
}

step "README quick start: bash scripts/quickstart.sh"
(cd "$source_dir" && timeout 900 bash scripts/quickstart.sh) >"$work_dir/quickstart.log" 2>&1 ||
    { tail -n 40 "$work_dir/quickstart.log"; fail "the quick start failed"; }
received_on_every_endpoint "$work_dir/quickstart.log" ||
    { cat "$work_dir/quickstart.log"; fail "the quick start's demo received nothing on some endpoint"; }

step "README by-hand run"
cmake -DREADME="$source_dir/README.md" -DNAME=by-hand -DOUTPUT="$work_dir/by-hand.sh" \
    -P "$source_dir/tests/release/readme_block.cmake"
(cd "$source_dir" && timeout 120 bash -euo pipefail "$work_dir/by-hand.sh") >"$work_dir/by-hand.log" 2>&1 ||
    { cat "$work_dir/by-hand.log"; fail "the by-hand run failed"; }
received_on_every_endpoint "$work_dir/by-hand.log" ||
    { cat "$work_dir/by-hand.log"; fail "the by-hand run's demo received nothing on some endpoint"; }
echo "documented_commands: passed"
