#!/usr/bin/env bash
# bash bindings/test_bindings.sh LINUX_BUILD_DIR WORK_DIR [python|dotnet]
#
# Tests both bindings against a Linux build of the library and its sample
# server (ovra_sample_server), the way a host gets them:
#   python  builds the linux_x86_64 wheel, installs it into a fresh virtual
#           environment with pip --no-index and runs the pytest suite against
#           the installed package (which loads the .so it bundles);
#   dotnet  runs the xunit tests (bindings/dotnet/tests, net10.0) with
#           `dotnet test` against the .so and the batch helper
#           (libovra_batch_relay.so) beside them; then the guide's C# example,
#           built with the SDK. Where dotnet is missing it says so and skips.
# The third argument runs one of them alone. Servers listen on 127.0.0.1
# only. Prints "python: N passed, N failed" and "dotnet: N passed, N failed"
# and exits non-zero when anything failed; without dotnet the .NET part says
# so and is skipped (exit 77 when it was asked for alone).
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
    if ! command -v dotnet >/dev/null; then
        echo "dotnet not found: the .NET steps are skipped"
        return 77
    fi
    rm -rf "$work/dotnet" && mkdir -p "$work/dotnet/native"
    # The names .NET probes for "ovra_tcp_client" and "ovra_batch_relay".
    cp -L "$library" "$work/dotnet/native/libovra_tcp_client.so"
    cp -L "$helper" "$work/dotnet/native/libovra_batch_relay.so"
    export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
        DOTNET_CLI_WORKLOAD_UPDATE_NOTIFY_DISABLE=1
    local log="$work/dotnet/tests.log" result=0
    # Build output outside the source tree, so that parallel runs do not meet.
    OVRA_NATIVE_DIR="$work/dotnet/native" OVRA_REPO_DIR="$repo_dir" OVRA_TCP_CLIENT_LIBRARY="$library" \
        timeout 900 dotnet test "$bindings_dir/dotnet/tests/Ovra.TcpClient.Tests/Ovra.TcpClient.Tests.csproj" \
        -c Release --artifacts-path "$work/dotnet/artifacts" --logger "console;verbosity=normal" \
        >"$log" 2>&1 || result=$?
    # One line per test, the failures' messages, the summary.
    grep -E '^  (Passed|Failed|Skipped) |error|Error Message|^ +[A-Z].*(tests|Passed|Failed|Skipped): ' "$log" |
        head -n 400
    local passed failed
    if ! grep -qE '^Total tests: [0-9]+$' "$log"; then
        tail -n 60 "$log"
        echo "dotnet: 0 passed, 1 failed (dotnet test ended without its summary, status $result)"
        return 1
    fi
    passed="$(sed -n 's/^ *Passed: \([0-9]*\)$/\1/p' "$log" | tail -n 1)"
    failed="$(sed -n 's/^ *Failed: \([0-9]*\)$/\1/p' "$log" | tail -n 1)"
    passed="${passed:-0}" failed="${failed:-0}"
    [[ $result -eq 0 || $failed -gt 0 ]] || failed=1
    if run_dotnet_example; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        result=1
    fi
    echo "dotnet: $passed passed, $failed failed"
    [[ $result -eq 0 ]]
}

# The C# example of docs/bindings.md (its one csharp block), built and run as
# a console project that references the binding's project, with the native
# libraries beside it; against the sample server, with the example's port and
# its five seconds replaced.
run_dotnet_example() {
    local dir="$work/dotnet/example" port
    mkdir -p "$dir"
    [[ "$(grep -c '^```csharp$' "$repo_dir/docs/bindings.md")" -eq 1 ]] || {
        echo "FAIL the guide's example: docs/bindings.md needs exactly one csharp block"
        return 1
    }
    sed -n '/^```csharp$/,/^```$/p' "$repo_dir/docs/bindings.md" | sed '1d;$d' >"$dir/Program.cs"
    cat >"$dir/Example.csproj" <<EOF_PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <TargetFramework>net10.0</TargetFramework>
    <Nullable>enable</Nullable>
    <TreatWarningsAsErrors>true</TreatWarningsAsErrors>
    <ImplicitUsings>enable</ImplicitUsings>
  </PropertyGroup>
  <ItemGroup>
    <ProjectReference Include="$bindings_dir/dotnet/src/Ovra.TcpClient/Ovra.TcpClient.csproj" />
    <None Include="$work/dotnet/native/*" CopyToOutputDirectory="PreserveNewest" />
  </ItemGroup>
</Project>
EOF_PROJECT
    "$server" --address 127.0.0.1 --port 0 --quiet --rate 2000 --size 40 --token-bytes 11 \
        --ready-file "$dir/ready" >/dev/null &
    local server_pid=$!
    local waited=0
    while [[ ! -s "$dir/ready" && $waited -lt 100 ]]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    port="$(cat "$dir/ready" 2>/dev/null || true)"
    sed -i "s/9001/${port:-0}/; s/TimeSpan.FromSeconds(5)/TimeSpan.FromSeconds(0.5)/" "$dir/Program.cs"
    local status=0
    if (cd "$dir" && timeout 300 dotnet build -c Release -o "$dir/out" --artifacts-path "$dir/artifacts") \
        >"$dir/output" 2>&1; then
        (cd "$dir" && env -u LD_LIBRARY_PATH timeout 60 dotnet out/Example.dll) >>"$dir/output" 2>&1 ||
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

if [[ "$which" != dotnet ]]; then
    echo "== bindings: python"
    (run_python) || status=1
fi
if [[ "$which" != python ]]; then
    echo "== bindings: dotnet"
    dotnet_status=0
    (run_dotnet) || dotnet_status=$?
    # Skipped (no dotnet): exit 77 when the .NET tests were all that was asked for.
    if [[ $dotnet_status -eq 77 ]]; then
        [[ "$which" == dotnet ]] && exit 77
    elif [[ $dotnet_status -ne 0 ]]; then
        status=1
    fi
fi
exit "$status"
