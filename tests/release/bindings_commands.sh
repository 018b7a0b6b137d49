#!/usr/bin/env bash
# docs/bindings.md's commands, run as written:
#
#   bindings_commands.sh SOURCE_DIR WORK_DIR
#
# In a clone of SOURCE_DIR's committed tree: the block of "Building the
# artefacts" (both builds and bindings/build_artifacts.sh; its unlimited
# `-j` becomes `-j OVRA_RELEASE_JOBS`, default 4, on this shared machine),
# then every file of the list that follows it must exist. Then, in a new
# virtual environment and in the folder of the wheels, the `pip install`
# block of "Installing and finding the library", offline (PIP_NO_INDEX), and
# the installed package must import and load its bundled library. The .NET
# package's own commands are run by nuget_consumer.sh (release_packages_test);
# without dotnet the .nupkg is not made and its line of the list is skipped.
set -euo pipefail

source_dir="$(cd "$1" && pwd)" work_dir="$2"
jobs="${OVRA_RELEASE_JOBS:-4}"
fail() { echo "bindings_commands: $*" >&2; exit 1; }
step() { echo "-- $*"; }
# shellcheck source=scripts/lib/packages.sh
source "$source_dir/scripts/lib/packages.sh"
ovra_require_packages python3-venv python3-build python3-setuptools python3-wheel zip ||
    fail "the packages the commands need are missing"
rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"

# block_after HEADING [N]: the Nth (default first) fenced block after the line
# HEADING of the clone's docs/bindings.md, without its fences.
block_after() {
    awk -v heading="$1" -v wanted="${2:-1}" '
        $0 == heading { found = 1; next }
        found && /^```/ { if (inside) { inside = 0; if (++count == wanted) exit } else inside = 1; next }
        found && inside && count == wanted - 1 { print }' "$doc"
}

clone="$work_dir/ovra_tcp_client"
git clone -q --no-hardlinks "$source_dir" "$clone"
doc="$clone/docs/bindings.md"

step "Building the artefacts, as written (-j $jobs)"
block_after "## Building the artefacts" 1 | sed "s/ -j\$/ -j $jobs/" >"$work_dir/build.sh"
[[ -s "$work_dir/build.sh" ]] || fail "docs/bindings.md has no build block"
grep -q 'bindings/build_artifacts.sh' "$work_dir/build.sh" || fail "the build block does not run build_artifacts.sh"
(cd "$clone" && bash -euo pipefail "$work_dir/build.sh") >"$work_dir/build.log" 2>&1 ||
    { tail -n 40 "$work_dir/build.log"; fail "the build block fails"; }
mapfile -t listed < <(block_after "## Building the artefacts" 2 | sed '/^[[:space:]]*$/d')
[[ ${#listed[@]} -gt 0 ]] || fail "docs/bindings.md lists no artefacts"
for file in "${listed[@]}"; do
    if [[ "$file" == out/nuget/* ]] && ! command -v dotnet >/dev/null; then
        echo "   dotnet not found: $file is not made, not checked"
        continue
    fi
    [[ -f "$clone/$file" ]] || fail "the build gives no $file, which docs/bindings.md names"
done
echo "   ${#listed[@]} files as listed"

step "Installing the wheel, as written"
block_after "### Installing and finding the library" 1 >"$work_dir/install.sh"
grep -q '^pip install ' "$work_dir/install.sh" || fail "docs/bindings.md has no pip install block"
/usr/bin/python3 -m venv "$work_dir/venv"
(
    # shellcheck disable=SC1091 # made just above
    source "$work_dir/venv/bin/activate"
    cd "$clone/out/python"
    PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 bash -euo pipefail "$work_dir/install.sh"
    cd "$work_dir"
    env -u OVRA_TCP_CLIENT_LIBRARY python -c \
        'import ovra_tcp_client, sys; print("   imported", ovra_tcp_client.__file__)'
) >"$work_dir/install.log" 2>&1 || { cat "$work_dir/install.log"; fail "the pip install block fails"; }
grep '^   imported' "$work_dir/install.log"
echo "bindings_commands: passed"
