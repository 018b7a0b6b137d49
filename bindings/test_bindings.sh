#!/usr/bin/env bash
# bash bindings/test_bindings.sh LINUX_BUILD_DIR WORK_DIR [python|dotnet]
#
# Tests both bindings against a Linux build of the library and its sample
# server (ovra_sample_server), the way a host gets them:
#   python  builds the linux_x86_64 wheel, installs it into a fresh virtual
#           environment with pip --no-index and runs the pytest suite against
#           the installed package (which loads the .so it bundles);
#   dotnet  builds Ovra.TcpClient.dll and the test runner with mcs and runs
#           them with mono against the .so and the batch helper
#           (libovra_batch_relay.so); then the guide's C# example, and a comparison
#           of OvraException.Describe with the Python package's error_text.
# The third argument runs one of them alone. Servers listen on 127.0.0.1
# only. Prints "python: N passed, N failed" and "dotnet: N passed, N failed"
# and exits non-zero when anything failed.
# OVRA_TEST_TIME_SCALE stretches the tests' time bounds.
set -uo pipefail
# shellcheck source=bindings/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[[ $# -eq 2 || ( $# -eq 3 && ( "$3" == python || "$3" == dotnet ) ) ]] ||
    bindings_fail "usage: test_bindings.sh LINUX_BUILD_DIR WORK_DIR [python|dotnet]"
which="${3:-both}"
build_dir="$(cd "$1" && pwd)" || bindings_fail "no build directory $1"
mkdir -p "$2"
work="$(cd "$2" && pwd)"
library="$(find_built "$build_dir" libovra_tcp_client.so.1)"
server="$(find_built "$build_dir" ovra_sample_server)"
helper="$(find_built "$build_dir" libovra_batch_relay.so)"
unset OVRA_TCP_CLIENT_LIBRARY
export OVRA_SAMPLE_SERVER="$server"
status=0

# The counts of a pytest summary line ("3 passed, 1 failed, 1 skipped in 2s").
count_of() {
    grep -oE "[0-9]+ $1" <<<"$2" | head -n 1 | cut -d' ' -f1 || true
}

run_python() {
    rm -rf "$work/python" && mkdir -p "$work/python"
    build_wheel linux_x86_64 "$library" "$work/python/dist" "$helper"
    "$python" -m venv --system-site-packages "$work/python/venv" || return 1
    "$work/python/venv/bin/pip" install --quiet --no-index --no-deps "$work/python/dist/"*.whl || return 1
    # From the work directory, so that only the installed package can be imported.
    local log="$work/python/pytest.log" result=0
    (cd "$work/python" && OVRA_TEST_INSTALLED_WHEEL=1 timeout 600 "$work/python/venv/bin/python" -m pytest \
        -p no:cacheprovider -q -rfE "$bindings_dir/python/tests") >"$log" 2>&1 || result=$?
    cat "$log"
    local last passed failed errors
    last="$(grep -E '(passed|failed|error)' "$log" | tail -n 1)"
    passed="$(count_of passed "$last")"
    failed="$(count_of failed "$last")"
    errors="$(count_of error "$last")"
    echo "python: ${passed:-0} passed, $((${failed:-0} + ${errors:-0})) failed"
    [[ $result -eq 0 && -n "$passed" ]]
}

run_dotnet() {
    rm -rf "$work/dotnet" && mkdir -p "$work/dotnet"
    build_assembly "$work/dotnet/Ovra.TcpClient.dll"
    mcs -target:exe -unsafe -warnaserror+ -warn:4 -nologo -out:"$work/dotnet/Ovra.TcpClient.Tests.exe" \
        -r:"$work/dotnet/Ovra.TcpClient.dll" "$bindings_dir"/dotnet/tests/*.cs || return 1
    # The name mono probes for the library "ovra_tcp_client", and the batch
    # helper "ovra_batch_relay" beside it.
    cp -L "$library" "$work/dotnet/libovra_tcp_client.so"
    cp -L "$helper" "$work/dotnet/libovra_batch_relay.so"
    local log="$work/dotnet/tests.log" result=0
    (cd "$work/dotnet" && OVRA_REPO_DIR="$repo_dir" LD_LIBRARY_PATH="$work/dotnet" timeout 600 \
        mono Ovra.TcpClient.Tests.exe) >"$log" 2>&1 ||
        result=$?
    cat "$log"
    local last
    last="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)"
    if [[ -z "$last" ]]; then
        echo "dotnet: 0 passed, 1 failed (the runner ended without its summary, status $result)"
        return 1
    fi
    local passed="${last%% passed*}" failed="${last#*passed, }"
    failed="${failed%% failed}"
    local extra
    for extra in run_dotnet_example run_error_texts; do
        if "$extra"; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            result=1
        fi
    done
    echo "dotnet: $passed passed, $failed failed"
    [[ $result -eq 0 ]]
}

# The C# example of docs/bindings.md (its one csharp block), built and run as
# the document says: Program.cs, Ovra.TcpClient.dll and libovra_tcp_client.so
# in one directory, mcs and mono with nothing else set; against the sample
# server, with the example's port and its five seconds replaced.
run_dotnet_example() {
    local dir="$work/dotnet/example" port
    mkdir -p "$dir"
    [[ "$(grep -c '^```csharp$' "$repo_dir/docs/bindings.md")" -eq 1 ]] || {
        echo "FAIL the guide's example: docs/bindings.md needs exactly one csharp block"
        return 1
    }
    sed -n '/^```csharp$/,/^```$/p' "$repo_dir/docs/bindings.md" | sed '1d;$d' >"$dir/Program.cs"
    "$server" --address 127.0.0.1 --port 0 --quiet --rate 2000 --size 40 --token-bytes 11 \
        --ready-file "$dir/ready" >/dev/null &
    local server_pid=$!
    local waited=0
    while [[ ! -s "$dir/ready" && $waited -lt 100 ]]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    port="$(cat "$dir/ready" 2>/dev/null || true)"
    sed -i "s/9001/${port:-0}/; s/Thread.Sleep(5000)/Thread.Sleep(500)/" "$dir/Program.cs"
    cp "$work/dotnet/Ovra.TcpClient.dll" "$work/dotnet/libovra_tcp_client.so" "$dir/"
    local status=0
    if (cd "$dir" && mcs -warnaserror+ -warn:4 -nologo -r:Ovra.TcpClient.dll Program.cs) >"$dir/output" 2>&1; then
        (cd "$dir" && env -u LD_LIBRARY_PATH -u MONO_PATH timeout 60 mono Program.exe) >>"$dir/output" 2>&1 ||
            status=$?
        grep -qE '^delivered [1-9][0-9]*, reconnects 0$' "$dir/output" || status=1
    else
        status=1
    fi
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    if [[ $status -eq 0 ]]; then
        echo "ok   the guide's example"
    else
        echo "FAIL the guide's example:"
        cat "$dir/output"
    fi
    return "$status"
}

# OvraException.Describe against the Python package's error_text, byte for
# byte, for every code of either table, the results and some unknown codes;
# Python from the source tree with the library under test.
run_error_texts() {
    local output status=0
    output="$(cd "$work/dotnet" && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$bindings_dir/python/src" \
        OVRA_TCP_CLIENT_LIBRARY="$library" LD_LIBRARY_PATH="$work/dotnet" timeout 300 "$python" \
        "$bindings_dir/dotnet/tests/compare_error_texts.py" "$work/dotnet/Ovra.TcpClient.Tests.exe" 2>&1)" ||
        status=$?
    if [[ $status -eq 0 ]]; then
        echo "ok   the error texts of Python and .NET (${output##*$'\n'})"
    else
        echo "FAIL the error texts of Python and .NET:"
        echo "$output"
    fi
    return "$status"
}

if [[ "$which" != dotnet ]]; then
    echo "== bindings: python"
    (run_python) || status=1
fi
if [[ "$which" != python ]]; then
    echo "== bindings: dotnet"
    (run_dotnet) || status=1
fi
exit "$status"
