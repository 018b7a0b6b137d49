"""The package's type hints hold under mypy --strict, as a typed package (py.typed) seen by its users."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import ovra_tcp_client


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_the_package_passes_mypy_strict(tmp_path):
    user = tmp_path / "user.py"
    user.write_text(
        "from ovra_tcp_client import Client, Endpoint, Stats\n"
        "def stats_of(client: Client) -> Stats:\n"
        "    return client.stats(1)\n"
        "def first(client: Client) -> bytes:\n"
        "    return client.read(1) or b''\n"
        "Client([Endpoint(1, '127.0.0.1', 9)], queue_capacity_messages='many')\n"
    )
    package_root = str(Path(ovra_tcp_client.__file__).resolve().parent.parent)
    command = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache")]
    clean = subprocess.run(command + ["-p", "ovra_tcp_client"], cwd=package_root, capture_output=True, text=True)
    assert clean.returncode == 0, clean.stdout + clean.stderr
    # The user's file sees the hints: the string setting is an error.
    wrong = subprocess.run(command + [str(user)], cwd=tmp_path, capture_output=True, text=True)
    assert wrong.returncode == 1 and 'Argument "queue_capacity_messages" to "Client"' in wrong.stdout, wrong.stdout
    assert wrong.stdout.count("error:") == 1, wrong.stdout
