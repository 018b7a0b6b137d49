"""The .NET binding's OvraException.Describe against the Python package's error_text.

    python3 compare_error_texts.py RUNNER_EXE

RUNNER_EXE is the .NET test runner (Ovra.TcpClient.Tests.exe), run with mono
from its own directory, so that it finds the assembly and the library beside
it; ovra_tcp_client must be importable (the package and its library). Every
code of either side's table, the result codes -8 to 3 and a few unknown codes
must give the same text byte for byte. Prints one line per difference and
"error texts: N codes, N differ"; exits 1 when any differ.
"""

import os
import subprocess
import sys

from ovra_tcp_client import error_text
from ovra_tcp_client._errors import _SOCKET_CODES

UNKNOWN = [-2147483648, -9, 4, 7, 9, 10000, 10003, 11004, 12345, 2147483647]


def run(runner: str, *args: str) -> bytes:
    return subprocess.run(
        ["mono", os.path.basename(runner), *args],
        cwd=os.path.dirname(os.path.abspath(runner)),
        check=True,
        stdout=subprocess.PIPE,
        timeout=120,
    ).stdout


def main() -> int:
    runner = sys.argv[1]
    dotnet_table = [int(line) for line in run(runner, "--table-codes").split()]
    codes = sorted(set(_SOCKET_CODES) | set(dotnet_table) | set(range(-8, 4)) | set(UNKNOWN))
    texts = run(runner, "--describe", *map(str, codes)).decode("utf-8").split("\n")
    if texts[-1] == "":
        texts.pop()
    differ = 0
    if len(texts) != len(codes):
        print(f"error texts: the .NET runner gave {len(texts)} lines for {len(codes)} codes")
        return 1
    for code, dotnet in zip(codes, texts):
        python = error_text(code)
        if python.encode("utf-8") != dotnet.encode("utf-8"):
            differ += 1
            print(f"code {code}: Python {python!r}, .NET {dotnet!r}")
    print(f"error texts: {len(codes)} codes, {differ} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
