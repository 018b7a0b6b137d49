#!/usr/bin/env bash
# The long chaos soak on Linux: bash scripts/run_soak.sh [--minutes N] [--seed S]
#
# Builds ovra_soak in its own tree (build/soak, RelWithDebInfo) and runs it
# against its seeded chaos server on 127.0.0.1 for N minutes (default 60),
# printing a progress line every minute and the figures at the end. It exits
# non-zero when any check failed. The same seed gives the same server plans
# and driver choices; only timing differs.
#
# Environment: OVRA_SOAK_BUILD_DIR (default build/soak in the repo),
# OVRA_SOAK_SANITIZE (empty, address or thread: build with sanitizers).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes=60
seed=1
while [[ $# -gt 0 ]]; do
    case "$1" in
        --minutes) minutes="$2"; shift 2 ;;
        --seed) seed="$2"; shift 2 ;;
        *) echo "usage: run_soak.sh [--minutes N] [--seed S]" >&2; exit 2 ;;
    esac
done

build_dir="${OVRA_SOAK_BUILD_DIR:-$repo/build/soak}"
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOVRA_SANITIZE="${OVRA_SOAK_SANITIZE:-}" >/dev/null
cmake --build "$build_dir" --target ovra_soak -j "$(nproc)" >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
exec "$build_dir/soak/ovra_soak" --minutes "$minutes" --seed "$seed" --progress-seconds 60
