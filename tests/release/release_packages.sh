#!/usr/bin/env bash
# scripts/release.sh into WORK_DIR/dist from new trees in WORK_DIR, then
# tests/release/check_packages.sh on what it made, and
# tests/release/nuget_consumer.sh on its .nupkg:
#
#   release_packages.sh SOURCE_DIR WORK_DIR
#
# As root the check installs the .debs and purges them again.
set -euo pipefail

source_dir="$(cd "$1" && pwd)" work_dir="$2"
rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"
OVRA_RELEASE_LINUX_BUILD_DIR="$work_dir/linux" OVRA_RELEASE_WINDOWS_BUILD_DIR="$work_dir/windows" \
    bash "$source_dir/scripts/release.sh" "$work_dir/dist"
(cd "$work_dir/dist" && sha256sum -c SHA256SUMS)
bash "$source_dir/tests/release/check_packages.sh" "$work_dir/dist" "$source_dir" "$work_dir/check"
server="$(find "$work_dir/linux" -name ovra_sample_server -type f -perm -u+x | head -n 1)"
[[ -n "$server" ]] || { echo "release_packages: no ovra_sample_server in $work_dir/linux" >&2; exit 1; }
bash "$source_dir/tests/release/nuget_consumer.sh" "$work_dir/dist" "$source_dir" "$work_dir/nuget_consumer" "$server"
