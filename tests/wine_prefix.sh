#!/usr/bin/env bash
# wine_prefix.sh start|end ROOT WINE64 WINESERVER
#
# The CTest fixture ovra_wine of a Windows tree (WINEPREFIX is ROOT/prefix).
#   start  ends and removes any earlier prefix under ROOT, makes a fresh one
#          with a home of its own under ROOT/home, starts its wineserver here
#          (so that it serves the namespace the tests run in) and
#          initialises the prefix with wineboot.
#   end    ends the prefix's Wine processes and waits for its wineserver to
#          exit (wineserver -w), so that none outlives the run; fails, with
#          the log shown, when the log tells that the wineserver crashed:
#          the programs it served then ended mid-request, some with status 0.
# The wineserver is persistent for the run: otherwise it ends, and Wine's
# system processes with it, whenever no test program runs for a few seconds,
# and the next test program to start brings them up again holding its output
# pipe, so that ctest sees that test end only when they do. Their output goes
# to ROOT/wine.log instead.
set -euo pipefail
mode="$1" root="$2" wine64="$3" wineserver="$4"
[[ "$WINEPREFIX" == "$root/prefix" ]] || { echo "wine_prefix: WINEPREFIX is not $root/prefix" >&2; exit 1; }
case "$mode" in
    start)
        if [[ -d "$root/prefix" ]]; then
            "$wineserver" -k >/dev/null 2>&1 || true
            "$wineserver" -w || true
        fi
        rm -rf "$root"
        mkdir -p "$root/home" "$root/prefix"
        "$wineserver" -p </dev/null >>"$root/wine.log" 2>&1
        if ! timeout 600 "$wine64" wineboot -i </dev/null >>"$root/wine.log" 2>&1; then
            cat "$root/wine.log"
            exit 1
        fi
        ;;
    end)
        "$wineserver" -k || true
        "$wineserver" -w
        if grep -q 'wineserver crashed' "$root/wine.log" 2>/dev/null; then
            echo "wine_prefix: the wineserver crashed during the run; $root/wine.log:" >&2
            cat "$root/wine.log" >&2
            exit 1
        fi
        ;;
    *)
        echo "wine_prefix: start or end, not $mode" >&2
        exit 2
        ;;
esac
