"""The package's type hints hold under mypy --strict, as a typed package (py.typed) seen by its users; help() documents them."""

from __future__ import annotations

import importlib.util
import re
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
        "from ovra_tcp_client import asyncio as aio\n"
        "aio.Client([Endpoint(1, '127.0.0.1', 9)], queue_capacity_mesages=1)\n"
        "aio.Client([Endpoint(1, '127.0.0.1', 9)], poll_interval_ms='50')\n"
    )
    package_root = str(Path(ovra_tcp_client.__file__).resolve().parent.parent)
    command = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache")]
    clean = subprocess.run(command + ["-p", "ovra_tcp_client"], cwd=package_root, capture_output=True, text=True)
    assert clean.returncode == 0, clean.stdout + clean.stderr
    # The user's file sees the hints: the string setting is an error.
    wrong = subprocess.run(command + [str(user)], cwd=tmp_path, capture_output=True, text=True)
    assert wrong.returncode == 1 and 'Argument "queue_capacity_messages" to "Client"' in wrong.stdout, wrong.stdout
    # The asyncio client's settings are typed as the sync client's: a misspelt one and a string are errors.
    assert 'Unexpected keyword argument "queue_capacity_mesages"' in wrong.stdout, wrong.stdout
    assert 'Argument "poll_interval_ms" to "Client"' in wrong.stdout, wrong.stdout
    assert wrong.stdout.count("error:") == 3, wrong.stdout


def test_help_gives_every_settings_unit_range_and_default():
    from ovra_tcp_client import _native
    from ovra_tcp_client import asyncio as ovra_asyncio

    text = ovra_tcp_client.Client.__doc__ or ""
    for name, default in _native.CONFIG_DEFAULTS:
        if name in ("abi_version", "endpoint_count"):
            continue
        lines = [line for line in text.splitlines() if line.strip().startswith(name + ":")]
        assert len(lines) == 1, name
        assert re.search(rf"; \d+\.\.\d+, default {default}$", lines[0]), lines[0]
        if name.endswith("_ms"):
            assert ": ms: " in lines[0], lines[0]
        elif name.endswith("_bytes"):
            assert ": bytes" in lines[0], lines[0]
    for cls in (ovra_tcp_client.Client, ovra_asyncio.Client):
        for method in ("start", "stop", "close", "read", "messages", "stats"):
            assert getattr(cls, method).__doc__, f"{cls.__module__}.{cls.__name__}.{method}"
