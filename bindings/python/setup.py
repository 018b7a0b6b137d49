"""Wheel tags and version for the ovra_tcp_client package.

The package is pure Python, but a wheel that bundles the shared library fits
one platform only: OVRA_WHEEL_PLATFORM (for example manylinux_2_36_x86_64 or
win_amd64) names it, and the wheel is tagged py3-none-<platform>. Without it
the wheel is a plain py3-none-any one that finds the library elsewhere.
"""

import os
import re
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # pragma: no cover - wheel is a build requirement
    bdist_wheel = None

PLATFORM = os.environ.get("OVRA_WHEEL_PLATFORM", "")


def version() -> str:
    """OVRA_PACKAGE_VERSION, or the release version in the library's version header."""
    configured = os.environ.get("OVRA_PACKAGE_VERSION")
    if configured:
        return configured
    header = Path(__file__).resolve().parents[2] / "include" / "ovra_tcp_client_version.h"
    text = header.read_text()
    parts = [
        re.search(rf"#define OVRA_TCP_CLIENT_VERSION_{part} (\d+)", text).group(1)
        for part in ("MAJOR", "MINOR", "PATCH")
    ]
    return ".".join(parts)


class VersionedBuild(build_py):
    """Writes the release version into ovra_tcp_client/_version.py of the build."""

    def run(self):
        super().run()
        target = Path(self.build_lib) / "ovra_tcp_client" / "_version.py"
        target.write_text(f'"""The package\'s version."""\n\n__version__ = "{version()}"\n')


commands = {"build_py": VersionedBuild}
if bdist_wheel is not None and PLATFORM:

    class PlatformWheel(bdist_wheel):
        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return "py3", "none", PLATFORM

    commands["bdist_wheel"] = PlatformWheel


class PlatformDistribution(Distribution):
    def has_ext_modules(self):
        return bool(PLATFORM)


setup(version=version(), cmdclass=commands, distclass=PlatformDistribution)
