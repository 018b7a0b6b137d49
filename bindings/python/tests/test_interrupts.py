"""Ctrl-C while reading: seen within 200 ms in every endpoint state, no message lost or doubled, close() never hangs;
interrupts at random offsets into the client's other calls, which leave it whole; and an interrupt at each
point after the library's start returned, which still drops the last run's batch.

Each case runs interrupt_worker.py as a process of its own, so that SIGINT
reaches a main thread that does nothing but read.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import bound

WORKER = Path(__file__).resolve().parent / "interrupt_worker.py"
STOP_BOUND = 5.0


def run_worker(*arguments: object) -> dict:
    run = subprocess.run(
        [sys.executable, str(WORKER)] + [str(argument) for argument in arguments],
        capture_output=True,
        text=True,
        timeout=bound(120),
    )
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("how", ["read", "messages"])
@pytest.mark.parametrize("state", ["idle", "refused", "connecting", "streaming"])
def test_ctrl_c_ends_a_wait_within_200_ms(sample_server, closed_port, state, how):
    port = sample_server("--rate=0", "--size=64") if state == "streaming" else closed_port
    result = run_worker("latency", state, how, port)
    assert 0 <= result["seconds"] < bound(0.2), result
    assert result["close_seconds"] < bound(STOP_BOUND), result
    # The endpoint was in the state named: events seen and messages taken.
    expected_states = {"idle": [1, 2], "refused": [1, 3], "connecting": [1], "streaming": [1, 2]}[state]
    assert result["states"] == expected_states, result
    assert (result["received"] > 0) == (state == "streaming"), result


# 240 interrupts in all: the block policy with a fast and a paced stream
# (interrupts that land in Python code and in the library's waits), and
# the drop policy with a queue that is always full.
@pytest.mark.parametrize(
    "policy, rate",
    [("block", 0), ("block", 5000), ("drop", 0)],
)
@pytest.mark.parametrize("how", ["read", "messages"])
def test_interrupts_at_random_points_lose_and_double_nothing(sample_server, policy, rate, how):
    port = sample_server(f"--rate={rate}", "--size=64")
    interrupts = 40
    result = run_worker("stream", policy, how, port, interrupts)
    assert result["caught"] == interrupts + 1, result
    assert result["max_latency"] < bound(0.2), result
    assert result["duplicates"] == [], result
    assert result["first"] == 1, result
    # Everything the library handed over reached the reader ...
    assert result["delivered"] == result["received"] and result["depth"] == 0, result
    if policy == "block":
        # ... and under the block policy that is the whole stream, without a gap.
        assert result["gaps"] == [] and result["dropped"] == 0, result
    else:
        # ... and under the drop policy the ring's drops are the only gaps.
        assert result["received"] + result["dropped"] == result["frames"], result
        assert result["dropped"] > 0, result
    assert result["close_seconds"] < bound(STOP_BOUND), result


# Interrupts from a one-shot timer at random offsets into a call: in the
# calls' bookkeeping (a count close() waits for), in the first read's set-up
# of its batch, and in close() itself. Bounded in count and in time.
@pytest.mark.parametrize("kind, trials", [("calls", 3000), ("first-read", 2000), ("close", 200)])
def test_interrupts_at_random_offsets_into_calls_leave_the_client_whole(sample_server, kind, trials):
    port = sample_server("--rate=20000", "--size=64")
    result = run_worker("edges", kind, port, trials, bound(25))
    # Enough of them landed inside the calls to have found the faults these look for.
    assert result["interrupted"] >= min(trials, 100), result
    assert result["problems"] == [], result
    # Every destroy ran: none of the clients' threads is left, nor the queue of
    # any (256 MiB of address space each in the close trials).
    assert result["threads_left"] <= 0, result
    assert result["queues_left"] <= 0, result


def test_an_interrupt_at_each_point_after_the_library_started_still_drops_the_held_batch(sample_server):
    count = 20
    port = sample_server("--rate=0", f"--count={count}", "--size=40")
    # One row per point where the interpreter could raise, from the library's start returning to start()'s end.
    runs = run_worker("restart", port, count)["runs"]
    assert len(runs) >= 4 and not runs[-1]["landed"], runs
    for run in runs:
        assert run["interrupted"] == run["landed"] and run["first"] == 1, run
        # The batch the stop left (all but the first message) counts as dropped and is never handed
        # out: the read after the start gets the new connection's first message.
        assert (run["dropped"], run["delivered"], run["next"]) == (count - 1, 0, 1), (
            f"after an interrupt at {run['where'] or 'no point'} the held batch was "
            + ("handed out" if run["next"] != 1 else "miscounted")
            + f": {run}"
        )
