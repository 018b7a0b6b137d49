"""The package's version. A wheel build writes the release version into this file."""

import re
from pathlib import Path


def _from_source_tree() -> str:
    header = Path(__file__).resolve().parents[4] / "include" / "ovra_tcp_client_version.h"
    try:
        text = header.read_text()
    except OSError:
        return "0+unknown"
    parts = [re.search(rf"#define OVRA_TCP_CLIENT_VERSION_{part} (\d+)", text) for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(part.group(1) for part in parts if part) if all(parts) else "0+unknown"


__version__ = _from_source_tree()
