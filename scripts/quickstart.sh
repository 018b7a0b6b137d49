#!/usr/bin/env bash
# Quick start: bash scripts/quickstart.sh
#
# On a Debian machine (as root, or with password-less sudo when a package is
# missing) this installs what the build needs, builds ovra_demo and
# ovra_sample_server, starts the sample server on three free ports of
# 127.0.0.1, runs ovra_demo against it for a few seconds, prints the demo's
# message and statistics lines, stops the server, and exits with the demo's
# exit code (0 only when the demo succeeded).
#
# Environment (all optional):
#   OVRA_QUICKSTART_BUILD_DIR  build tree (default: build/quickstart in the repo)
#   OVRA_DEMO_RUN_SECONDS      how long the demo runs (default: 5)
#   OVRA_QUICKSTART_RATE       messages per second on each port (default: 200)
#   OVRA_QUICKSTART_SIZE       payload bytes of each message (default: 48)
#
# Nothing leaves the machine: the server listens on 127.0.0.1 only and the demo
# connects there. The token is a dummy; the server shows only its length.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${OVRA_QUICKSTART_BUILD_DIR:-$repo/build/quickstart}"
run_seconds="${OVRA_DEMO_RUN_SECONDS:-5}"
rate="${OVRA_QUICKSTART_RATE:-200}"
size="${OVRA_QUICKSTART_SIZE:-48}"

say() { printf '== %s\n' "$*"; }
fail() {
    printf 'quickstart: %s\n' "$*" >&2
    exit 1
}

# --- packages ----------------------------------------------------------------
# shellcheck source=scripts/lib/packages.sh
source "$repo/scripts/lib/packages.sh"
ovra_require_packages "${ovra_packages_linux_build[@]}" || fail "the packages the build needs are missing"

# --- build -------------------------------------------------------------------
say "building in $build_dir"
build_log="$(mktemp "${TMPDIR:-/tmp}/ovra-quickstart-build.XXXXXX")"
if ! {
    cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=OFF &&
        cmake --build "$build_dir" -j "$(nproc)" --target ovra_demo ovra_sample_server
} >"$build_log" 2>&1; then
    tail -n 60 "$build_log" >&2
    fail "the build failed (log: $build_log)"
fi
rm -f "$build_log"
demo="$build_dir/demo/ovra_demo"
server="$build_dir/tools/sample_server/ovra_sample_server"

# --- sample server -----------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/ovra-quickstart.XXXXXX")"
server_pid=""
cleanup() {
    if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -INT "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

say "starting ovra_sample_server on three free ports of 127.0.0.1"
# Port 0 three times: the server takes three free ports and names them in the
# ready file once all of them listen.
"$server" --address 127.0.0.1 --port 0 --port 0 --port 0 --rate "$rate" --size "$size" \
    --ready-file "$work/ports" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    [[ -s "$work/ports" ]] && break
    kill -0 "$server_pid" 2>/dev/null || {
        cat "$work/server.log" >&2
        fail "the sample server ended early"
    }
    sleep 0.1
done
[[ -s "$work/ports" ]] || fail "the sample server did not start listening"
read -r port1 port2 port3 <"$work/ports"
sed 's/^/   server: /' "$work/server.log"

# --- demo --------------------------------------------------------------------
# With print_every = the rate, each endpoint prints about one message a second.
print_every="$rate"
[[ "$print_every" -gt 0 ]] || print_every=10000
say "running: OVRA_DEMO_RUN_SECONDS=$run_seconds ovra_demo <token> 127.0.0.1 $port1 $port2 $port3 $print_every"
demo_status=0
OVRA_DEMO_RUN_SECONDS="$run_seconds" "$demo" quickstart-dummy-token 127.0.0.1 "$port1" "$port2" "$port3" \
    "$print_every" || demo_status=$?

# --- stop --------------------------------------------------------------------
say "stopping the sample server"
kill -INT "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
sed 's/^/   server: /' "$work/server.log" | tail -n +4

if [[ $demo_status -eq 0 ]]; then
    say "ovra_demo exited with 0"
else
    say "ovra_demo exited with $demo_status"
fi
exit "$demo_status"
