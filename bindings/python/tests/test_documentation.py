"""The Python examples of docs/bindings.md run against the sample server."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import bound

GUIDE = Path(__file__).resolve().parents[3] / "docs" / "bindings.md"


@pytest.mark.skipif(not GUIDE.exists(), reason="only in a source tree")
def test_the_guide_examples_run(sample_server):
    # The first block is the constructor's signature, not a program.
    polling, callback = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), re.S)[1:]
    ports = [sample_server("--rate=2000", "--size=40") for _ in range(2)]
    # The callback example continues the polling one's set-up (imports, endpoints).
    set_up = polling[: polling.index("try:")]
    cases = [(polling, r"(?m)^1 [1-9]\d* 0$"), (set_up + callback + "print(len(received))", r"^[1-9]\d*$")]
    for source, expected in cases:
        program = source.replace("9001", str(ports[0])).replace("9002", str(ports[1])).replace("5.0", "0.5")
        program = program.replace("dummy-token", "test-token")
        run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=bound(60))
        assert run.returncode == 0, run.stderr
        assert re.search(expected, run.stdout.strip()), run.stdout
        assert "failed:" not in run.stdout
