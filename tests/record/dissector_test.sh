#!/usr/bin/env bash
# The Wireshark dissector under Debian's tshark, and the recorder's file on
# its way out:
#   1. a live capture (tcpdump on loopback) of ovra_record against the
#      sample server: every frame's payload, the token as its length only;
#   2. the recording of that same run: the same payloads in the same order;
#   3. a crafted capture: a frame cut over three segments, an empty frame, a
#      length over 1000 flagged as an error and nothing decoded after it;
#   4. a recorder ended by SIGTERM leaves a complete file, one killed a
#      readable prefix that the replay names as unfinished.
# Skips (77) without tshark or tcpdump, or without the right to capture.
#
#   dissector_test.sh DISSECTOR OVRA_RECORD OVRA_SAMPLE_SERVER CRAFT_CAPTURE WORK_DIR
set -euo pipefail

dissector="$1" record="$2" server="$3" craft="$4" work="$5"
for tool in tshark tcpdump; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[[ $(id -u) -eq 0 ]] || { echo "SKIP: capturing on loopback needs root"; exit 77; }

rm -rf "$work" && mkdir -p "$work" && cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

# Waits up to 20 s for a file to hold text.
wait_for() {
    for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2 || true; return 1
}

# One field of the ovra protocol, one value a line, in frame order.
fields() {
    local capture="$1" field="$2" ports="$3"
    tshark -X lua_script:"$dissector" -o "ovra.ports:$ports" -r "$capture" -T fields -e "$field" \
        -E aggregator=/s 2>tshark.err | tr ' ' '\n' | sed '/^$/d'
    if grep -v 'Running as user' tshark.err | grep -q .; then cat tshark.err; return 1; fi
}

hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

token="live-secret-token"
"$server" --port 0 --rate 0 --count 40 --size 300 --duration 60 --quiet --ready-file ports >server.log 2>&1 &
pids+=($!)
wait_for ports .
port="$(cat ports)"

# 1. The live capture.
# Immediate mode keeps one ring slot per snapshot length: a buffer of 64 MiB
# and a snapshot of a whole loopback packet give a thousand slots.
tcpdump -i lo --immediate-mode -B 65536 -s 65600 -U -Z root -w live.pcap "tcp port $port" 2>tcpdump.log &
tcpdump_pid=$!
pids+=($tcpdump_pid)
wait_for tcpdump.log "listening on"
"$record" --output recording.pcapng --count 40 --duration 60 "$token" 127.0.0.1 "$port" >record.log
sleep 0.5 # the last segments reach the capture
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true

fields live.pcap ovra.payload "$port" >live.payloads
[[ $(wc -l <live.payloads) -eq 40 ]] || fail "live capture: $(wc -l <live.payloads) payloads, not 40 ($(tail -n 3 tcpdump.log | tr '\n' ' '))"
[[ $(head -n 1 live.payloads) == "$(hex "message 1 port $port ")"* ]] || fail "live capture: the first payload"
fields live.pcap ovra.length "$port" | sort -u >live.lengths
[[ $(cat live.lengths) == 300 ]] || fail "live capture: lengths $(tr '\n' ' ' <live.lengths)"
[[ $(fields live.pcap ovra.token_length "$port" | paste -sd+ | bc) -eq ${#token} ]] ||
    fail "live capture: the token's length"
tshark -X lua_script:"$dissector" -o "ovra.ports:$port" -r live.pcap -V >live.txt 2>/dev/null
grep -q "ovra token, ${#token} bytes (not shown)" live.txt || fail "live capture: no token line"
if grep -q -e "$token" -e "$(hex "$token")" live.txt; then fail "live capture: the token's bytes are shown"; fi

# 2. The recording of the same run.
fields recording.pcapng ovra.payload "$port" >recording.payloads
cmp -s live.payloads recording.payloads || fail "the recording's payloads differ from the live capture's"
if grep -q -e "$token" -e "$(hex "$token")" recording.pcapng; then fail "the recording holds the token"; fi

# Foreign captures are refused by the replay with the file and the offset:
# tcpdump's pcap, and the same converted to pcapng (Ethernet interfaces).
editcap -F pcapng live.pcap live.pcapng
for foreign in "live.pcap|: byte 0: a pcap file, not pcapng" "live.pcapng|: byte [0-9]+: interface 0 has link type 1"; do
    file="${foreign%%|*}" error="${foreign#*|}"
    status=0
    "$server" --replay "$file" --port 0 >"$file.replay" 2>&1 || status=$?
    [[ $status -eq 1 ]] || fail "replay of $file: exit $status"
    grep -Eq "^ovra_sample_server: $file$error" "$file.replay" || fail "replay of $file: $(cat "$file.replay")"
done

# 3. The crafted capture.
"$craft" crafted.pcapng 9100
# The synthesized headers' checksums, odd-sized segments included, as
# tshark checks them.
for capture in recording.pcapng crafted.pcapng; do
    checked=(-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE)
    good="$(tshark -r "$capture" "${checked[@]}" -Y 'ip.checksum.status == 1 && tcp.checksum.status == 1' 2>/dev/null | wc -l)"
    all="$(tshark -r "$capture" 2>/dev/null | wc -l)"
    [[ $good -eq $all && $all -gt 0 ]] || fail "$capture: $good of $all packets with good checksums"
done
fields crafted.pcapng ovra.length 9100 >crafted.lengths
[[ $(tr '\n' ' ' <crafted.lengths) == "5 300 0 1001 " ]] || fail "crafted: lengths $(tr '\n' ' ' <crafted.lengths)"
fields crafted.pcapng ovra.payload 9100 >crafted.payloads
expected_split="$(hex "$(printf 'a%.0s' $(seq 100))$(printf 'b%.0s' $(seq 100))$(printf 'c%.0s' $(seq 100))")"
[[ $(sed -n 1p crafted.payloads) == "$(hex whole)" && $(sed -n 2p crafted.payloads) == "$expected_split" ]] ||
    fail "crafted: payloads"
[[ $(sed -n 3p crafted.payloads) == "<MISSING>" ]] || fail "crafted: the empty frame's payload" # tshark's word for none
tshark -X lua_script:"$dissector" -o ovra.ports:9100 -r crafted.pcapng -V >crafted.txt 2>/dev/null
grep -q "Frame length over 1000: the client closes the connection" crafted.txt || fail "crafted: no error for 1001"
grep -q "Data after a frame length over 1000" crafted.txt || fail "crafted: data after the error decoded"
grep -q "ovra token, 7 bytes (not shown)" crafted.txt || fail "crafted: the token's first segment"
if grep -q -e crafted-secret -e "$(hex crafted-secret)" crafted.txt; then fail "crafted: the token's bytes are shown"; fi
# The same through the preference's default ports: nothing is decoded as ours.
[[ -z $(fields crafted.pcapng ovra.length 9001) ]] || fail "crafted: decoded on a port not chosen"

# 4. The recorder ended by a signal.
"$server" --port 0 --rate 500 --duration 60 --quiet --ready-file ports2 >server2.log 2>&1 &
pids+=($!)
wait_for ports2 .
port2="$(cat ports2)"
for signal in TERM KILL; do
    "$record" --output "$signal.pcapng" tok 127.0.0.1 "$port2" >"$signal.log" 2>&1 &
    recorder=$!
    sleep 1.5
    kill -"$signal" "$recorder"
    status=0
    wait "$recorder" || status=$?
    tshark -r "$signal.pcapng" >"$signal.txt" 2>"$signal.err" || fail "$signal: tshark cannot read the file"
    grep -v 'Running as user' "$signal.err" | grep -q . && fail "$signal: tshark: $(cat "$signal.err")"
    [[ $(wc -l <"$signal.txt") -gt 10 ]] || fail "$signal: only $(wc -l <"$signal.txt") packets"
    "$server" --replay "$signal.pcapng" --duration 1 --port 0 >"$signal.replay" 2>&1 || fail "$signal: replay refused it"
    if [[ $signal == TERM ]]; then
        [[ $status -eq 0 ]] || fail "TERM: exit $status"
        grep -q "recorded .* (stopped)" TERM.log || fail "TERM: no summary: $(cat TERM.log)"
        grep -q warning TERM.replay && fail "TERM: replay calls the file unfinished"
    else
        grep -q "was not finished by its recorder" KILL.replay || fail "KILL: replay does not say it is unfinished"
    fi
done

[[ $failures -eq 0 ]] || { echo "$failures failures (files in $work)"; exit 1; }
echo "dissector and recorder checks passed"
