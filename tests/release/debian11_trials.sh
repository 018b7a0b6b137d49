#!/usr/bin/env bash
# The release's glibc 2.31 artefacts on Debian 11 (glibc 2.31, GCC 10's
# libstdc++), in the Debian 11 root that scripts/release.sh built them in:
#
#   debian11_trials.sh DIST_DIR SOURCE_DIR WORK_DIR ROOT
#
# In the root, inside a network namespace of its own that holds loopback
# only, against the tar.gz's ovra_sample_server on 127.0.0.1:
#   - the manylinux wheel installs with the root's python3 (pip of a new
#     virtual environment, offline) and its client reads five messages;
#   - the tar.gz's ovra_demo receives on its three endpoints;
#   - a C host built there (tests/release/dlopen_host.c) loads the .nupkg's
#     linux-x64 library and helper by path, as .NET does, and reads five
#     messages through the helper.
# Needs root (scripts/lib/debian11_root.sh).
set -euo pipefail

dist="$1" source_dir="$2" work_dir="$3" root="$4"
fail() { echo "debian11_trials: $*" >&2; exit 1; }
step() { echo "-- $*"; }
source_dir="$(cd "$source_dir" && pwd)" dist="$(cd "$dist" && pwd)"
# shellcheck source=scripts/lib/debian11_root.sh
source "$source_dir/scripts/lib/debian11_root.sh"
[[ -f "$root/.ovra-root" ]] || fail "$root is no Debian 11 root (scripts/release.sh makes it)"
rm -rf "$work_dir"
mkdir -p "$work_dir/trial"
work_dir="$(cd "$work_dir" && pwd)"
started=$SECONDS

tarball="$(find "$dist" -maxdepth 1 -name 'ovra_tcp_client-*-linux-x86_64.tar.gz' | head -n 1)"
wheel="$(find "$dist/python" -name '*-manylinux_2_31_x86_64.whl' | head -n 1)"
# Without dotnet the release makes no .nupkg (and says so): its trial is skipped then.
nupkg="$(find "$dist/nuget" -maxdepth 1 -name '*.nupkg' 2>/dev/null | head -n 1)"
[[ -n "$tarball" && -n "$wheel" ]] || fail "the tar.gz or the manylinux_2_31 wheel is missing"
if [[ -z "$nupkg" ]]; then
    command -v dotnet >/dev/null && fail "the .nupkg is missing"
    echo "debian11_trials: dotnet not found: the .nupkg's trial is skipped"
fi
tar -xzf "$tarball" -C "$work_dir/trial"
mv "$work_dir/trial"/ovra_tcp_client-* "$work_dir/trial/tar"
cp "$wheel" "$work_dir/trial/"
[[ -z "$nupkg" ]] || unzip -q "$nupkg" 'runtimes/linux-x64/native/*' -d "$work_dir/trial/nupkg"

cat >"$work_dir/trial/run.sh" <<'SCRIPT'
set -euo pipefail
cd /ovra/trial
echo "== $(. /etc/os-release && echo "$PRETTY_NAME"), $(ldd --version | head -n 1)"
server=/ovra/trial/tar/bin/ovra_sample_server

echo "== the wheel, installed with $(python3 --version)"
python3 -m venv /tmp/venv
/tmp/venv/bin/pip install --quiet --no-index --disable-pip-version-check ./*.whl
bash /ovra/tests/serve_and_run.sh /tmp/wheel "$server" -- /tmp/venv/bin/python /ovra/tests/wheel_client.py

echo "== the tar.gz's ovra_demo"
mkdir -p /tmp/demo
"$server" --quiet --port 0 --port 0 --port 0 --rate 200 --duration 60 --ready-file /tmp/demo/ports \
    >/tmp/demo/server.log 2>&1 &
for _ in $(seq 100); do [[ -s /tmp/demo/ports ]] && break; sleep 0.1; done
[[ -s /tmp/demo/ports ]] || { echo "the sample server did not get ready"; exit 1; }
# shellcheck disable=SC2046 # the three ports, one word each
OVRA_DEMO_RUN_SECONDS=3 /ovra/trial/tar/bin/ovra_demo dummy-token 127.0.0.1 $(cat /tmp/demo/ports) 200 \
    >/tmp/demo/demo.log 2>&1 </dev/null || { cat /tmp/demo/demo.log; exit 1; }
kill %1
wait || true
for id in 0 1 2; do
    grep -qE "^client=$id messages=[1-9]" /tmp/demo/demo.log || { cat /tmp/demo/demo.log; echo "endpoint $id received nothing"; exit 1; }
done
grep -E '^client=' /tmp/demo/demo.log | tail -n 3

[[ -d /ovra/trial/nupkg ]] || exit 0
echo "== the .nupkg's linux-x64 library, loaded by a C host built with $(gcc --version | head -n 1)"
gcc -std=c99 -O2 -Wall -Wextra -Werror -I/ovra/trial/tar/include -I/ovra/src/bindings/native \
    /ovra/tests/dlopen_host.c -ldl -o /tmp/dlopen_host
native=/ovra/trial/nupkg/runtimes/linux-x64/native
bash /ovra/tests/serve_and_run.sh /tmp/host "$server" -- \
    /tmp/dlopen_host "$native/libovra_tcp_client.so" "$native/libovra_batch_relay.so" @PORT@
SCRIPT

step "in the Debian 11 root $root, loopback only"
status=0
ovra_debian11_run "$root" --net --bind "$work_dir/trial:/ovra/trial" --bind "$source_dir/tests/release:/ovra/tests:ro" \
    --bind "$source_dir:/ovra/src:ro" -- bash /ovra/trial/run.sh >"$work_dir/trials.log" 2>&1 || status=$?
sed 's/^/   /' "$work_dir/trials.log"
[[ $status -eq 0 ]] || fail "a trial failed in the Debian 11 root ($status)"
[[ "$(grep -c '^received 5 messages$' "$work_dir/trials.log")" -eq 2 ]] || fail "the wheel or the C host did not read five messages"
echo "debian11_trials: passed in $((SECONDS - started)) s"
