#!/usr/bin/env bash
# ovra_bench's single-endpoint throughput with the receiving process on two
# processors, one run on a pair that is close now and one on a pair that is
# distant now, each run labelled by how long a cache line takes between its
# two processors (ovra_line_transfer, before and after the run). On a virtual
# machine whose processors the host moves between core complexes, that
# distance, not the program, decides the 16-byte rates; the summary keeps
# the two apart.
#
#   bash bench/placement_bench.sh --out DIR [--rounds N] [--reps N] [--scale F] [--cpus LIST]
#                                 [--sender-cpu N] [--sizes A,B] [--targets a,b] NAME=BUILD_DIR ...
#
# Each round runs every build in turn (the order rotating), each on a close
# and on a distant pair chosen afresh among --cpus (default 2-7; close under
# 80 ns one way, distant over 120 ns). DIR gets one folder per run with
# ovra_bench's files and line_transfer.txt (pair, ns before, ns after).
# python3 bench/placement_summary.py DIR prints the medians.
set -euo pipefail

out="" rounds=6 reps=3 scale=0.5 cpus=2-7 sender=1 sizes=16,100,1000 targets=raw-ring,lib-poll,lib-callback
builds=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --out) out="$2"; shift 2 ;;
        --rounds) rounds="$2"; shift 2 ;;
        --reps) reps="$2"; shift 2 ;;
        --scale) scale="$2"; shift 2 ;;
        --cpus) cpus="$2"; shift 2 ;;
        --sender-cpu) sender="$2"; shift 2 ;;
        --sizes) sizes="$2"; shift 2 ;;
        --targets) targets="$2"; shift 2 ;;
        *=*) builds+=("$1"); shift ;;
        *) echo "usage: placement_bench.sh --out DIR [options] NAME=BUILD_DIR ..." >&2; exit 2 ;;
    esac
done
[[ -n $out && ${#builds[@]} -gt 0 ]] || { echo "usage: placement_bench.sh --out DIR [options] NAME=BUILD_DIR ..." >&2; exit 2; }
probe="${builds[0]#*=}/bench/ovra_line_transfer"
[[ -x $probe ]] || { echo "no $probe" >&2; exit 1; }

# The processors of a list such as 2-7 or 2,3,5.
expand() {
    local part list=()
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then list+=($(seq "${part%-*}" "${part#*-}")); else list+=("$part"); fi
    done
    echo "${list[@]}"
}
read -ra processors <<<"$(expand "$cpus")"

transfer_ns() { "$probe" "$1" "$2" 20000 | awk '{ printf "%d", $1 }'; }

# The first pair of the given kind (close or distant) among the processors.
pick_pair() {
    local a b ns
    for a in "${processors[@]}"; do
        for b in "${processors[@]}"; do
            (( a < b )) || continue
            ns=$(transfer_ns "$a" "$b")
            if [[ $1 == close ]] && (( ns < 80 )); then echo "$a,$b"; return; fi
            if [[ $1 == distant ]] && (( ns > 120 )); then echo "$a,$b"; return; fi
        done
    done
}

mkdir -p "$out"
for round in $(seq "$rounds"); do
    for k in $(seq 0 $((${#builds[@]} - 1))); do
        spec=${builds[$(((k + round) % ${#builds[@]}))]}
        name=${spec%%=*} build=${spec#*=}
        for kind in close distant; do
            pair=$(pick_pair "$kind")
            if [[ -z $pair ]]; then echo "round $round: no $kind pair among $cpus now" >&2; continue; fi
            run="$out/$name-$kind-$round"
            mkdir -p "$run"
            before=$(transfer_ns "${pair%,*}" "${pair#*,}")
            "$build/bench/ovra_bench" --reps "$reps" --scale "$scale" --parts t --targets "$targets" \
                --sizes "$sizes" --sender-cpus "$sender" --receiver-cpus "$pair" --out "$run" >"$run/log.txt" 2>&1
            after=$(transfer_ns "${pair%,*}" "${pair#*,}")
            echo "$pair $before $after" >"$run/line_transfer.txt"
            echo "round $round $name $kind pair $pair: $before ns, then $after ns"
        done
    done
done
