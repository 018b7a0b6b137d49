#!/usr/bin/env bash
# The two-host test network and the faults on its link.
#
#   test_network.sh run BUILD_DIR PLATFORM LOG [CTEST ARGS...]
#       Makes private network, mount and PID namespaces of its own, builds the
#       network inside them, runs `ctest` of BUILD_DIR (the network fault
#       tests, or what CTEST ARGS select) in the "client" host and tears it
#       all down. PLATFORM is linux or windows (Wine: a prefix of the run's
#       own, initialised inside the "client" host and ended with
#       wineserver -w). Exits 77 with a message when namespaces cannot be made.
#
#   test_network.sh run-command BUILD_DIR PLATFORM LOG COMMAND [ARGS...]
#       The same network, running COMMAND in the "client" host instead of
#       ctest (the network chaos run of scripts/run_network_soak.sh).
#
# The network, all of it inside the private namespaces made here:
#
#   "client" host 10.77.0.1/30 -- veth -- bridge "ovra-net" -- veth -- "server" host 10.77.0.2/30
#
# The bridge lives in the private namespace that holds both hosts; that
# namespace has no address, and neither host has a route beyond the /30, so
# nothing can leave. The hosts are network namespaces held open by sleeping
# processes (no names under /run/netns, so concurrent runs never meet).
#
# Faults are put on the bridge (resets: on the server host, since the bridge
# cannot answer) by an agent that serves requests of the tests: a test writes
# NAME.request (by rename, so it is complete when seen) into the directory in
# OVRA_NET_CONTROL and waits for NAME.reply ("ok ..." or "error ..."); the
# agent removes the request once it has answered. Requests:
#   heal                         every fault removed
#   partition both|outbound|inbound
#                                drop everything (outbound: client to server)
#   loss PERCENT                 drop that share of TCP packets at random
#   delay MS JITTER              the client's link through vde_switch and
#                                wirefilter -d MS+JITTER (both directions)
#   reset PORT                   answer the client's packets to PORT that carry
#                                data (longer than any bare ACK) with TCP resets
#   counters                     "ok N": packets the fault rules dropped or
#                                answered since the last heal
# Environment: OVRA_NET_FAULT_SERVER, the fault server to run (default: the
# one in BUILD_DIR; a Windows tree has none), OVRA_NET_KEEPALIVE_PROBES (3).
#
# The tests also get OVRA_NET_SERVER_HOST (10.77.0.2), OVRA_NET_HOLD_PORT,
# OVRA_NET_STREAM_PORT and OVRA_NET_KEEPALIVE_PROBES (tcp_keepalive_probes of
# the client host).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$repo/scripts/test_network.sh"

client_address=10.77.0.1
server_address=10.77.0.2
hold_port=7101
stream_port=7102
# Probes that the client host's kernel sends before it gives a silent peer up
# (per network namespace; the library sets only the keep-alive time and
# interval). Fewer than the default 9 keep the half-open cases short.
keepalive_probes="${OVRA_NET_KEEPALIVE_PROBES:-3}"

say() { printf 'network: %s\n' "$*" >&2; }

# ---------------------------------------------------------------------------
# Outside: make the namespaces and run the inside part in them.
# ---------------------------------------------------------------------------
if [[ "${1:-}" == run || "${1:-}" == run-command ]]; then
    mode="$1"
    shift
    [[ $# -ge 3 ]] || { say "usage: test_network.sh run BUILD_DIR PLATFORM LOG [CTEST ARGS...]"; exit 2; }
    pid_words=(--pid --kill-child --mount-proc)
    unshare --help 2>/dev/null | grep -q -- --kill-child || pid_words=(--pid --fork --mount-proc)
    if ! unshare --net --mount "${pid_words[@]}" true </dev/null >/dev/null 2>&1; then
        say "SKIPPED: no private network, mount and PID namespaces can be made here (needs root)"
        exit 77
    fi
    for tool in ip nft vde_switch wirefilter nsenter setsid; do
        command -v "$tool" >/dev/null || { say "SKIPPED: $tool is not installed"; exit 77; }
    done
    # The addresses must exist only inside: the machine's own network knows
    # neither them nor a route made for them (it is only looked at, never
    # used to reach them).
    if ip -4 address show | grep -q '10\.77\.0\.' || [[ -n "$(ip -4 route show 10.77.0.0/30 2>/dev/null)" ]]; then
        say "the machine's own network has 10.77.0.0/30; refusing to build the test network"
        exit 1
    fi
    # tests/hermetic/enter.sh first makes the namespace hermetic (names resolve
    # from its hosts file or not at all), then the network is built inside.
    exec unshare --net --mount "${pid_words[@]}" bash "$repo/tests/hermetic/enter.sh" bash "$self" --inside "$mode" "$@"
fi

[[ "${1:-}" == --inside ]] || { say "usage: test_network.sh run BUILD_DIR PLATFORM LOG [CTEST ARGS...]"; exit 2; }
mode="$2" build_dir="$3" platform="$4" log="$5"
shift 5
command_words=("$@")
if [[ "$mode" == run ]]; then
    # Verbose, so that the log keeps the figures of passing tests too.
    [[ ${#command_words[@]} -gt 0 ]] || command_words=(-L network)
    command_words=(ctest --test-dir "$build_dir" --verbose --no-tests=error "${command_words[@]}")
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/ovra-net.XXXXXX")"
control="$work/control"
vde_dir="$work/vde"
mkdir -p "$control" "$vde_dir"
client_pid="" server_pid="" agent_pid="" fault_server_pid=""

teardown() {
    local status=$?
    set +e
    [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null
    [[ -n "$fault_server_pid" ]] && kill "$fault_server_pid" 2>/dev/null
    remove_delay
    nft delete table bridge ovra_faults 2>/dev/null
    [[ -n "$client_pid" ]] && kill "$client_pid" 2>/dev/null
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null
    ip link delete ovra-net 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
    exit "$status"
}
trap teardown EXIT
trap 'exit 1' INT TERM

in_client() { nsenter --net="/proc/$client_pid/ns/net" "$@"; }
in_server() { nsenter --net="/proc/$server_pid/ns/net" "$@"; }

# A host: a network namespace held by a sleeping process, its end of a veth
# named link0 with the address, the other end on the bridge.
make_host() {
    local name="$1" address="$2" pid
    unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
    pid=$!
    # The namespace exists once the process has switched into it.
    local tries=0
    while [[ "$(readlink "/proc/$pid/ns/net")" == "$(readlink /proc/self/ns/net)" ]]; do
        ((++tries < 100)) || { say "the $name namespace did not appear"; return 1; }
        sleep 0.05
    done
    ip link add "ovra-$name" type veth peer name link0 netns "$pid"
    ip link set "ovra-$name" master ovra-net up
    nsenter --net="/proc/$pid/ns/net" sh -c "ip link set lo up &&
        ip address add $address/30 dev link0 && ip link set link0 up"
    printf -v "${name}_pid" '%s' "$pid"
}

build_network() {
    ip link set lo up
    ip link add ovra-net type bridge
    ip link set ovra-net up
    make_host client "$client_address"
    make_host server "$server_address"
    in_client sh -c "echo $keepalive_probes >/proc/sys/net/ipv4/tcp_keepalive_probes"
    nft -f - <<'EOF'
table bridge ovra_faults {
    chain forward {
        type filter hook forward priority 0; policy accept;
    }
}
EOF
    in_server nft -f - <<'EOF'
table inet ovra_faults {
    chain input {
        type filter hook input priority 0; policy accept;
    }
}
EOF
    # Nothing may reach beyond the two hosts: the namespace that joins them
    # has no address and no route, and each host knows only its /30.
    if [[ -n "$(ip -4 address show scope global)" || -n "$(ip route show)" ]]; then
        say "the joining namespace has an address or a route"
        return 1
    fi
    local host
    for host in in_client in_server; do
        if [[ "$($host ip route show | grep -v "^10.77.0.0/30 dev link0")" != "" ]]; then
            say "a host has a route beyond its link"
            return 1
        fi
    done
}

# ---------------------------------------------------------------------------
# Faults
# ---------------------------------------------------------------------------
rule() { nft add rule bridge ovra_faults forward "$@"; }

remove_delay() {
    local pidfile
    for pidfile in "$vde_dir"/*.pid; do
        [[ -f "$pidfile" ]] && kill "$(cat "$pidfile")" 2>/dev/null
    done
    end_group_in_file "$vde_dir/wirefilter.pgid"
    rm -f "$vde_dir"/*.pid
    if ip link show ovra-dly >/dev/null 2>&1; then
        ip link set ovra-client master ovra-net 2>/dev/null
        ip link delete ovra-dly 2>/dev/null
        ip link delete ovra-tap-a 2>/dev/null
        ip link delete ovra-tap-b 2>/dev/null
    fi
    return 0
}

# Ends the process group whose id the file holds (the detached wirefilter).
end_group_in_file() {
    [[ -f "$1" ]] || return 0
    kill -- "-$(cat "$1")" 2>/dev/null
    rm -f "$1"
}

# The client's veth moves to a bridge of its own with tap A; tap B joins the
# network's bridge; vde_switch holds A and wirefilter joins the switch to B.
add_delay() {
    local ms="$1" jitter="$2"
    ip link add ovra-dly type bridge
    ip tuntap add dev ovra-tap-a mode tap
    ip tuntap add dev ovra-tap-b mode tap
    ip link set ovra-client nomaster
    ip link set ovra-client master ovra-dly
    ip link set ovra-tap-a master ovra-dly up
    ip link set ovra-tap-b master ovra-net up
    ip link set ovra-dly up
    vde_switch --daemon --hub --tap ovra-tap-a --sock "$vde_dir/switch" \
        --pidfile "$vde_dir/switch.pid" </dev/null >"$work/vde_switch.log" 2>&1
    local tries=0
    until [[ -S "$vde_dir/switch/ctl" ]]; do
        ((++tries < 100)) || { say "vde_switch did not start"; return 1; }
        sleep 0.05
    done
    # wirefilter reads commands from its input: a pipe that never ends keeps
    # it running. It leads its own session, so its group id is its pid.
    setsid -f sh -c "echo \$\$ >'$vde_dir/wirefilter.pgid'; sleep infinity |
        exec wirefilter -v '$vde_dir/switch:tap://ovra-tap-b' -d '$ms+$jitter'" \
        </dev/null >"$work/wirefilter.log" 2>&1
    tries=0
    until [[ -s "$vde_dir/wirefilter.pgid" ]]; do
        ((++tries < 100)) || { say "wirefilter did not start"; return 1; }
        sleep 0.05
    done
}

heal() {
    remove_delay
    nft flush chain bridge ovra_faults forward
    in_server nft flush chain inet ovra_faults input
}

counters() {
    { nft list chain bridge ovra_faults forward && in_server nft list chain inet ovra_faults input; } |
        awk '{ for (i = 1; i < NF; ++i) if ($i == "packets") sum += $(i + 1) } END { print sum + 0 }'
}

apply_fault() {
    local word="$1"
    shift
    case "$word" in
        heal) heal ;;
        partition)
            case "${1:-}" in
                both | outbound) rule ip saddr "$client_address" ip daddr "$server_address" counter drop ;;&
                both | inbound) rule ip saddr "$server_address" ip daddr "$client_address" counter drop ;;
                outbound) ;;
                *) echo "unknown partition '${1:-}'"; return 1 ;;
            esac
            ;;
        loss)
            # Counted once per packet: where it enters the network from a host.
            rule iifname '{ "ovra-client", "ovra-server" }' meta l4proto tcp \
                numgen random mod 100 '<' "$1" counter drop
            ;;
        delay) add_delay "$1" "$2" ;;
        reset)
            # The handshake and bare ACKs (at most 80 bytes with every
            # option) pass, so each connection is made and then reset.
            in_server nft add rule inet ovra_faults input ip saddr "$client_address" tcp dport "$1" \
                ip length '>' 90 counter reject with tcp reset
            ;;
        counters) counters ;;
        *) echo "unknown request '$word'"; return 1 ;;
    esac
}

# Serves the requests one at a time, in the order of their names.
serve_requests() {
    local request name reply
    while true; do
        for request in "$control"/*.request; do
            [[ -f "$request" ]] || continue
            name="${request%.request}"
            # shellcheck disable=SC2046 # the request is words
            if reply="$(apply_fault $(tr -d '\r' <"$request") 2>&1)"; then
                reply="ok $reply"
            else
                reply="error $reply"
            fi
            printf '%s\n' "$reply" >"$name.reply.tmp"
            printf '%s %s -> %s\n' "$(date +%T.%N | cut -c1-12)" "$(cat "$request")" "$reply" >>"$work/agent.log"
            rm -f "$request"
            mv "$name.reply.tmp" "$name.reply"
        done
        sleep 0.02
    done
}

# ---------------------------------------------------------------------------
# Main (inside)
# ---------------------------------------------------------------------------
build_network
serve_requests &
agent_pid=$!

fault_server="${OVRA_NET_FAULT_SERVER:-$build_dir/tests/network_faults/ovra_fault_server}"
[[ -x "$fault_server" ]] || { say "no fault server at '$fault_server' (set OVRA_NET_FAULT_SERVER)"; exit 1; }
in_server "$fault_server" --address "$server_address" --hold-port "$hold_port" \
    --stream-port "$stream_port" </dev/null >"$work/fault_server.log" 2>&1 &
fault_server_pid=$!
tries=0
until grep -q '^listening' "$work/fault_server.log" 2>/dev/null; do
    ((++tries < 200)) || { say "the fault server did not start:"; cat "$work/fault_server.log" >&2; exit 1; }
    sleep 0.05
done

environment=(OVRA_NET_CONTROL="$control" OVRA_NET_SERVER_HOST="$server_address"
    OVRA_NET_HOLD_PORT="$hold_port" OVRA_NET_STREAM_PORT="$stream_port"
    OVRA_NET_KEEPALIVE_PROBES="$keepalive_probes")
status=0
if [[ "$platform" == windows ]]; then
    wine64="$(command -v /usr/lib/wine/wine64 || command -v wine64)"
    wineserver="$(command -v /usr/lib/wine/wineserver || command -v wineserver)"
    mkdir -p "$work/wine/home"
    environment+=(WINEPREFIX="$work/wine/prefix" WINEARCH=win64 WINEDEBUG=-all
        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" HOME="$work/wine/home"
        XDG_CONFIG_HOME="$work/wine/home/.config" XDG_DATA_HOME="$work/wine/home/.local/share"
        XDG_CACHE_HOME="$work/wine/home/.cache")
    # The prefix and its wineserver start inside the client host.
    if ! in_client env "${environment[@]}" timeout 600 "$wine64" wineboot -i >"$log.wineboot" 2>&1; then
        say "wineboot -i failed, see $log.wineboot"
        exit 1
    fi
fi
if [[ "$mode" == run ]]; then
    in_client env "${environment[@]}" "${command_words[@]}" </dev/null >"$log" 2>&1 || status=$?
else
    in_client env "${environment[@]}" "${command_words[@]}" </dev/null 2>&1 | tee "$log" || status=$?
fi
if [[ "$platform" == windows ]]; then
    in_client env "${environment[@]}" "$wineserver" -w || status=1
fi
if [[ $status -ne 0 && "$mode" == run ]]; then
    grep -E 'Failure|FAILED|Expected|Actual|Which is|Value of' "$log" | head -n 60 >&2 || true
fi
sed -n 's/^[0-9]*: figure: /figure: /p' "$log"
grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" || true
{
    echo "--- fault requests"
    cat "$work/agent.log" 2>/dev/null
    echo "--- fault server"
    cat "$work/fault_server.log"
} >>"$log"
exit "$status"
