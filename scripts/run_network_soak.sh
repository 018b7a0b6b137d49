#!/usr/bin/env bash
# The long network chaos run on Linux:
#   bash scripts/run_network_soak.sh [--minutes N] [--seed S]
#
# Builds ovra_network_chaos and the fault server in their own tree
# (build/network-soak, RelWithDebInfo) and runs the chaos for N minutes
# (default 30) in the two-host test network of scripts/test_network.sh: a
# paced stream of numbered, checksummed frames while the link goes through
# faults chosen at random for seed S (clean, partitions, 5 % loss,
# 50 +- 20 ms delay, resets), with stops under the faults. Prints one line per
# phase and the figures at the end; exits non-zero when a check failed. Needs
# root (namespaces) and the packages nftables, vde-switch and vde-wirefilter.
#
# Environment: OVRA_NETWORK_SOAK_BUILD_DIR (default build/network-soak),
# OVRA_SOAK_SANITIZE (empty, address or thread).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes=30
seed=1
while [[ $# -gt 0 ]]; do
    case "$1" in
        --minutes) minutes="$2"; shift 2 ;;
        --seed) seed="$2"; shift 2 ;;
        *) echo "usage: run_network_soak.sh [--minutes N] [--seed S]" >&2; exit 2 ;;
    esac
done

build_dir="${OVRA_NETWORK_SOAK_BUILD_DIR:-$repo/build/network-soak}"
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOVRA_SANITIZE="${OVRA_SOAK_SANITIZE:-}" >/dev/null
cmake --build "$build_dir" --target ovra_network_chaos ovra_fault_server -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null
mkdir -p "$build_dir/logs"
exec bash "$repo/scripts/test_network.sh" run-command "$build_dir" linux "$build_dir/logs/network_chaos.log" \
    "$build_dir/soak/ovra_network_chaos" --seconds $((minutes * 60)) --seed "$seed"
