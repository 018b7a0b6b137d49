#!/usr/bin/env bash
# Runs a host program against ovra_sample_server on 127.0.0.1 and checks
# that it took five messages:
#
#   serve_and_run.sh WORK_DIR SAMPLE_SERVER [--wine WINE64] -- HOST [ARGS...]
#
# The server sends five messages per connection. It takes a free port and
# names it in a ready file; the host gets that port in place of an argument
# @PORT@, or else as its last argument, and must print "received 5 messages"
# and exit 0. With --wine both programs are Windows programs run by WINE64.
set -euo pipefail

work_dir="$1" server="$2"
shift 2
wine=()
if [[ "${1:-}" == --wine ]]; then
    wine=("$2")
    shift 2
fi
[[ "${1:-}" == -- ]] || { echo "serve_and_run: usage: WORK_DIR SAMPLE_SERVER [--wine WINE64] -- HOST..." >&2; exit 2; }
shift

fail() { echo "serve_and_run: $*" >&2; exit 1; }
mkdir -p "$work_dir"
ready="$work_dir/ready"
ready_name="$ready"
[[ ${#wine[@]} -gt 0 ]] && ready_name="Z:$ready"
rm -f "$ready"

"${wine[@]}" "$server" --quiet --port 0 --count 5 --rate 0 --size 24 --duration 120 --ready-file "$ready_name" \
    >"$work_dir/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
    [[ -s "$ready" ]] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work_dir/server.log" >&2; fail "the sample server ended"; }
    sleep 0.1
done
[[ -s "$ready" ]] || fail "the sample server did not get ready"
read -r port <"$ready"
port="${port%$'\r'}"

host=()
placed=0
for argument in "$@"; do
    if [[ "$argument" == @PORT@ ]]; then
        host+=("$port")
        placed=1
    else
        host+=("$argument")
    fi
done
[[ $placed -eq 1 ]] || host+=("$port")

status=0
output="$("${wine[@]}" "${host[@]}" 2>&1)" || status=$?
echo "$output"
[[ $status -eq 0 ]] || fail "${host[*]} exited with $status"
grep -q '^received 5 messages' <<<"${output//$'\r'/}" || fail "${host[*]} did not report five messages"
