#!/usr/bin/env bash
# scripts/release.sh into WORK_DIR/dist from new trees in WORK_DIR, then
# tests/release/check_packages.sh on what it made,
# tests/release/debian11_trials.sh in the Debian 11 root it built in, and
# tests/release/nuget_consumer.sh on its .nupkg:
#
#   release_packages.sh SOURCE_DIR WORK_DIR
#
# As root the check installs the .debs and purges them again. The Debian 11
# root is OVRA_RELEASE_DEBIAN11_ROOT (the release tests share one), else
# WORK_DIR/debian11-root.
set -euo pipefail

source_dir="$(cd "$1" && pwd)" work_dir="$2"
root="${OVRA_RELEASE_DEBIAN11_ROOT:-$work_dir/debian11-root}"
rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"
start=$SECONDS
OVRA_RELEASE_LINUX_BUILD_DIR="$work_dir/linux" OVRA_RELEASE_WINDOWS_BUILD_DIR="$work_dir/windows" \
    OVRA_RELEASE_DEBIAN11_ROOT="$root" bash "$source_dir/scripts/release.sh" "$work_dir/dist"
echo "release_packages: the release took $((SECONDS - start)) s"
(cd "$work_dir/dist" && sha256sum -c SHA256SUMS)
bash "$source_dir/tests/release/check_packages.sh" "$work_dir/dist" "$source_dir" "$work_dir/check"
bash "$source_dir/tests/release/debian11_trials.sh" "$work_dir/dist" "$source_dir" "$work_dir/debian11_trials" "$root"
server="$(find "$work_dir/linux" -name ovra_sample_server -type f -perm -u+x | head -n 1)"
[[ -n "$server" ]] || { echo "release_packages: no ovra_sample_server in $work_dir/linux" >&2; exit 1; }
bash "$source_dir/tests/release/nuget_consumer.sh" "$work_dir/dist" "$source_dir" "$work_dir/nuget_consumer" "$server"
