#!/usr/bin/env bash
# The record and replay tools against the library's own pace, on 127.0.0.1:
#   1. ovra_record writing to a file on tmpfs for SECONDS, against the
#      library's polling rate as ovra_bench measures it (its lib-poll target);
#      both take what the benchmark's sender, ovra_bench_sender, sends as fast
#      as it can (frames pre-built), one connection each;
#   2. ovra_sample_server --replay of a recording at --speed 0, against the
#      same server's own --rate 0 (ovra_demo takes what each sends, for one
#      second: a recording of more takes much memory).
# Each pair runs in turn, the order alternating, REPS times; the table gives
# medians in messages per second, the ratios and their range. After each
# recording pair, dd writes 2 GiB to DIR in 4 MiB writes: the file rate one
# writer gets there, beside the recording's (each message is one packet block
# of 76 bytes and its payload, padded to 4) and what 0.8 times the polling
# rate would need.
#
#   bash bench/record_replay_bench.sh BUILD_DIR [--reps N] [--seconds T] [--sizes 100,1000] [--dir DIR]
#                                     [--cpus LIST]
#
# BUILD_DIR is a Linux tree (a Release one for figures worth keeping). DIR
# (default a new folder under /dev/shm) holds the captures; it is removed.
# With --cpus every program runs on those processors only (taskset -c LIST),
# both sides of a pair alike: on a shared machine, keep off others' cores.
set -euo pipefail

build="$1"
shift
reps=5 seconds=3 sizes=100,1000 dir="" pin=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --reps) reps="$2"; shift 2 ;;
        --seconds) seconds="$2"; shift 2 ;;
        --sizes) sizes="$2"; shift 2 ;;
        --dir) dir="$2"; shift 2 ;;
        --cpus) pin=(taskset -c "$2"); shift 2 ;;
        *) echo "usage: record_replay_bench.sh BUILD_DIR [--reps N] [--seconds T] [--sizes A,B] [--dir DIR] [--cpus LIST]" >&2; exit 2 ;;
    esac
done
server="$build/tools/sample_server/ovra_sample_server"
sender="$build/bench/ovra_bench_sender"
bench="$build/bench/ovra_bench"
demo="$build/demo/ovra_demo"
record="$build/tools/record/ovra_record"
for program in "$server" "$demo" "$record" "$sender" "$bench"; do [[ -x $program ]] || { echo "no $program" >&2; exit 1; }; done
[[ -n $dir ]] || dir="$(mktemp -d /dev/shm/ovra_record_bench.XXXXXX)"
mkdir -p "$dir"
server_pid=""
cleanup() {
    [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

# Starts a server with the given options on a free port; sets port.
start_server() {
    rm -f "$dir/port"
    "${pin[@]}" "$server" --port 0 --duration 600 --quiet --ready-file "$dir/port" "$@" >"$dir/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 600); do [[ -s $dir/port ]] && break; sleep 0.1; done
    [[ -s $dir/port ]] || { cat "$dir/server.log" >&2; exit 1; }
    port="$(cat "$dir/port")"
}
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}
# The benchmark's sender for one connection, more frames than any run
# takes; sets port.
start_source() {
    "${pin[@]}" "$sender" frames "$1" $((20000000 * (seconds + 2))) 1 0 >"$dir/sender.out" &
    server_pid=$!
    for _ in $(seq 100); do grep -q '^port ' "$dir/sender.out" && break; sleep 0.1; done
    port="$(sed -n 's/^port //p' "$dir/sender.out")"
    [[ -n $port ]] || exit 1
}
# The library's polling rate at size $1: one run of ovra_bench's lib-poll.
poll_rate() {
    mkdir -p "$dir/bench"
    "${pin[@]}" "$bench" --reps 1 --scale 1 --parts t --targets lib-poll --sizes "$1" --out "$dir/bench" >/dev/null
    awk -F, 'NR == 2 { print $6 }' "$dir/bench/runs.csv"
}
# The messages of endpoint 0 in a program's closing line.
messages_of() { sed -n 's/^client=0 messages=\([0-9]*\) .*/\1/p' <<<"$1"; }
# ovra_demo's messages per second over $1 seconds (default SECONDS).
demo_rate() {
    local out run="${1:-$seconds}"
    out="$(OVRA_DEMO_RUN_SECONDS=$run "${pin[@]}" "$demo" bench-token 127.0.0.1 "$port" </dev/null | grep -a '^client=0 ')"
    echo $(($(messages_of "$out") / run))
}
record_rate() {
    local out
    out="$("${pin[@]}" "$record" --output "$dir/rate.pcapng" --duration "$seconds" bench-token 127.0.0.1 "$port")"
    rm -f "$dir/rate.pcapng"
    echo $(($(messages_of "$out") / seconds))
}
# One writer's rate into DIR, in bytes per second: dd, 2 GiB in 4 MiB writes.
dd_rate() {
    local line
    line="$("${pin[@]}" dd if=/dev/zero of="$dir/dd.file" bs=4M count=512 2>&1 | tail -n 1)"
    rm -f "$dir/dd.file"
    awk '{ print int($1 / $(NF - 3)) }' <<<"$line"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# min and max of the ratios of two lists of rates, line by line.
ratio_range() {
    paste "$1" "$2" | awk '{ r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
        END { printf "%.2f to %.2f", lo, hi }'
}

printf '| Size | Polling (msg/s) | Recording (msg/s) | Ratio (range) | --rate 0 (msg/s) | --replay --speed 0 (msg/s) | Ratio (range) |\n'
printf '|---|---|---|---|---|---|---|\n'
for size in ${sizes//,/ }; do
    : >"$dir/poll" && : >"$dir/rec" && : >"$dir/live" && : >"$dir/replay" && : >"$dir/dd"
    for rep in $(seq "$reps"); do
        order=(poll rec)
        ((rep % 2)) || order=(rec poll)
        for kind in "${order[@]}"; do
            if [[ $kind == poll ]]; then
                poll_rate "$size" >>"$dir/poll"
            else
                start_source "$size"
                record_rate >>"$dir/rec"
                stop_server
            fi
        done
        dd_rate >>"$dir/dd"
    done
    poll="$(median <"$dir/poll")"
    # The replay is compared in runs of one second, of a recording longer
    # than what the demo takes in one second (it polls, with the disconnect
    # policy, far slower than ovra_bench's host): 3 million messages, or
    # 1.5 GB of file.
    count=$((1500000000 / (size + 76)))
    ((count < 3000000)) || count=3000000
    start_server --rate 0 --size "$size"
    "${pin[@]}" "$record" --output "$dir/feed.pcapng" --count "$count" bench-token 127.0.0.1 "$port" >/dev/null
    stop_server
    for rep in $(seq "$reps"); do
        order=(live replay)
        ((rep % 2)) || order=(replay live)
        for kind in "${order[@]}"; do
            if [[ $kind == live ]]; then start_server --rate 0 --size "$size"; else start_server --replay "$dir/feed.pcapng" --speed 0; fi
            demo_rate 1 >>"$dir/$kind"
            stop_server
        done
    done
    printf '| %s B | %s | %s | %.2f (%s) | %s | %s | %.2f (%s) |\n' "$size" \
        "$poll" "$(median <"$dir/rec")" "$(echo "$(median <"$dir/rec") / $poll" | bc -l)" "$(ratio_range "$dir/rec" "$dir/poll")" \
        "$(median <"$dir/live")" "$(median <"$dir/replay")" \
        "$(echo "$(median <"$dir/replay") / $(median <"$dir/live")" | bc -l)" "$(ratio_range "$dir/replay" "$dir/live")"
    rm -f "$dir/feed.pcapng"
    block=$((32 + (44 + size + 3) / 4 * 4))
    awk -v size="$size" -v block="$block" -v rec="$(median <"$dir/rec")" -v poll="$poll" -v dd="$(median <"$dir/dd")" \
        'BEGIN { printf "(%s B: recording %.2f GB/s of file at %d bytes a message; one writer with dd %.2f GB/s; 0.8 of polling needs %.2f GB/s)\n",
                 size, rec * block / 1e9, block, dd / 1e9, 0.8 * poll * block / 1e9 }'
    if (($(sort -n "$dir/replay" | tail -n 1) >= count)); then echo "(a replay run took the whole recording: its rate is a lower bound)"; fi
done
