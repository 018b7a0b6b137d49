#!/usr/bin/env python3
"""Draws the throughput ratios of one ovra_bench run as a small PNG.

    python3 bench/plot_ratios.py RESULTS_DIR/ratios.csv docs/performance_ratios.png

Left: lib-poll and lib-callback against raw-ring and raw-decode per payload
size, with the 0.8 goal against raw-ring. Right: both against zmq (log scale)
with the goal of 10 at 100-byte payloads. Bars are medians of the rotated
runs; whiskers span the lowest to the highest run.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator, ScalarFormatter  # noqa: E402

# Ticks of the log axis: plain numbers only, no powers of ten beside them.
LOG_TICKS = [1, 2, 5, 10, 20, 50, 100]


def load(path):
    rows = {}
    with open(path, newline="") as handle:
        for row in csv.DictReader(handle):
            rows[(int(row["payload_bytes"]), row["ratio"])] = (
                float(row["median"]),
                float(row["min"]),
                float(row["max"]),
            )
    return rows


def bars(axis, rows, ratios, payloads, log=False):
    width = 0.8 / len(ratios)
    for k, ratio in enumerate(ratios):
        xs, heights, low, high = [], [], [], []
        for i, payload in enumerate(payloads):
            if (payload, ratio) not in rows:
                continue
            median, least, most = rows[(payload, ratio)]
            xs.append(i + (k - (len(ratios) - 1) / 2) * width)
            heights.append(median)
            low.append(median - least)
            high.append(most - median)
        axis.bar(xs, heights, width, yerr=[low, high], capsize=2, label=ratio)
    axis.set_xticks(range(len(payloads)))
    axis.set_xticklabels([f"{p} B" for p in payloads])
    if log:
        axis.set_yscale("log")
        low_end, high_end = axis.get_ylim()
        ticks = [t for t in LOG_TICKS if low_end <= t <= high_end]
        axis.yaxis.set_major_locator(FixedLocator(ticks))
        axis.yaxis.set_major_formatter(ScalarFormatter())
        axis.yaxis.set_minor_locator(NullLocator())
        axis.yaxis.set_minor_formatter(NullFormatter())
    axis.grid(axis="y", alpha=0.3)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    rows = load(sys.argv[1])
    payloads = sorted({payload for payload, _ in rows})
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4.4), dpi=100)
    bars(left, rows, ["lib-poll/raw-ring", "lib-callback/raw-ring", "lib-poll/raw-decode",
                      "lib-callback/raw-decode"], payloads)
    left.axhline(0.8, color="red", linestyle="--", linewidth=1, label="goal vs raw-ring (0.8)")
    left.set_title("library against the reference loops")
    left.set_ylabel("throughput ratio (library / reference)")
    # Below the bars, so that no whisker hides behind it.
    left.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=3, frameon=False)
    bars(right, rows, ["lib-poll/zmq", "lib-callback/zmq"], payloads, log=True)
    right.axhline(10, color="red", linestyle="--", linewidth=1, label="goal at 100 B (10)")
    right.set_title("library against ZeroMQ PUSH/PULL")
    right.set_ylabel("throughput ratio (library / zmq), log scale")
    right.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=3, frameon=False)
    figure.tight_layout()
    figure.savefig(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
