"""The Python examples of docs/bindings.md run against the sample server, each on its own; the package's README
names only files that the package has."""

from __future__ import annotations

import importlib.metadata
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict

import pytest
from conftest import bound

GUIDE = Path(__file__).resolve().parents[3] / "docs" / "bindings.md"


def examples() -> Dict[str, str]:
    """The guide's Python blocks that begin with "# Example: NAME", by name."""
    blocks = re.findall(r"```python\n# Example: ([\w-]+)\n(.*?)```", GUIDE.read_text(), re.S)
    return {name: source for name, source in blocks}


def prepared(source: str, ports) -> str:
    program = source.replace("9001", str(ports[0])).replace("9002", str(ports[1])).replace("5.0", "0.5")
    return program.replace("dummy-token", "test-token")


@pytest.mark.skipif(not GUIDE.exists(), reason="only in a source tree")
def test_the_guide_examples_run(sample_server):
    found = examples()
    assert sorted(found) == ["Ctrl-C", "asyncio", "callback", "polling"]
    ports = [sample_server("--rate=2000", "--size=40") for _ in range(2)]
    # Each example runs on its own, as written.
    cases = [
        (found["polling"], r"(?m)^1 [1-9]\d* 0$"),
        (found["callback"], r"^[1-9]\d*$"),
        (found["asyncio"], r"(?m)^first b'message 1 '\n1 ([1-9]\d*) \1\n2 ([1-9]\d*) \2$"),
    ]
    for source, expected in cases:
        run = subprocess.run(
            [sys.executable, "-c", prepared(source, ports)], capture_output=True, text=True, timeout=bound(60)
        )
        assert run.returncode == 0, run.stderr
        assert re.search(expected, run.stdout.strip()), run.stdout
        assert "failed:" not in run.stdout


@pytest.mark.skipif(not GUIDE.exists(), reason="only in a source tree")
def test_the_ctrl_c_example_ends_cleanly_and_counts_every_message(sample_server):
    ports = [sample_server("--rate=0", "--size=40"), 0]
    process = subprocess.Popen(
        [sys.executable, "-c", prepared(examples()["Ctrl-C"], ports)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    time.sleep(bound(1.0))
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=bound(20))
    assert process.returncode == 0, err
    lines = out.split("\n")
    assert lines[0] == "interrupted", out
    received, delivered = (int(word) for word in lines[1].split())
    assert received > 0 and received == delivered, out


@pytest.mark.skipif(not os.environ.get("OVRA_TEST_INSTALLED_WHEEL"), reason="needs the installed wheel")
def test_the_readme_names_only_files_the_package_has():
    description = importlib.metadata.metadata("ovra_tcp_client").get_payload()  # type: ignore[attr-defined]
    assert "ovra_tcp_client" in description
    named = set(re.findall(r"[\w./-]+\.(?:md|py|txt|sh|toml)\b", description))
    files = {str(path) for path in importlib.metadata.files("ovra_tcp_client") or []}
    missing = [name for name in named if not any(path.endswith(name) for path in files)]
    assert missing == [], missing
