"""Medians of a placement_bench.sh run: for each placement, payload size and
build, the rate of each target (millions of messages a second) and the
medians of the per-repetition ratios. A run counts as close when the line
took under 80 ns before and after it, as distant when it took over 120 ns
both times, and is left out otherwise (the host moved it meanwhile)."""
import collections
import csv
import os
import statistics
import sys

RATIOS = [("lib-poll", "raw-ring"), ("lib-poll", "lib-callback")]


def placement(folder):
    with open(os.path.join(folder, "line_transfer.txt")) as f:
        _, before, after = f.read().split()
    low, high = sorted((int(before), int(after)))
    return "close" if high < 80 else "distant" if low > 120 else None


def main(root):
    rates = collections.defaultdict(list)
    ratios = collections.defaultdict(list)
    for entry in sorted(os.listdir(root)):
        folder = os.path.join(root, entry)
        if not os.path.isfile(os.path.join(folder, "runs.csv")):
            continue
        name = entry.rsplit("-", 2)[0]
        where = placement(folder)
        if where is None:
            continue
        reps = collections.defaultdict(dict)
        with open(os.path.join(folder, "runs.csv")) as f:
            for row in csv.DictReader(f):
                size = int(row["payload_bytes"])
                rate = float(row["msgs_per_s"])
                rates[(where, size, name, row["target"])].append(rate)
                reps[(size, row["rep"])][row["target"]] = rate
        for (size, _), by_target in reps.items():
            for a, b in RATIOS:
                if a in by_target and b in by_target:
                    ratios[(where, size, name, a, b)].append(by_target[a] / by_target[b])
    for key in sorted(rates):
        values = rates[key]
        print("%-8s %5d B  %-10s %-14s %7.1f M/s  (%d runs)" % (*key, statistics.median(values) / 1e6, len(values)))
    for key in sorted(ratios):
        values = ratios[key]
        where, size, name, a, b = key
        print("%-8s %5d B  %-10s %s / %s  %.2f  (%.2f-%.2f, %d)" % (where, size, name, a, b, statistics.median(values),
                                                                 min(values), max(values), len(values)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: placement_summary.py DIR")
    main(sys.argv[1])
