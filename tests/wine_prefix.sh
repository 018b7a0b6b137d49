#!/usr/bin/env bash
# wine_prefix.sh ROOT WINE64 WINESERVER
#
# The set-up of a Windows tree's test run (the CTest fixture ovra_wine): any
# earlier prefix under ROOT is ended and removed, and a fresh one is made at
# ROOT/prefix (WINEPREFIX names it) with a home of its own under ROOT/home,
# then initialised with wineboot here, so that its wineserver starts where
# the tests run.
set -euo pipefail
root="$1" wine64="$2" wineserver="$3"
[[ "$WINEPREFIX" == "$root/prefix" ]] || { echo "wine_prefix: WINEPREFIX is not $root/prefix" >&2; exit 1; }
if [[ -d "$root/prefix" ]]; then
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w || true
fi
rm -rf "$root"
mkdir -p "$root/home"
timeout 600 "$wine64" wineboot -i
