#!/usr/bin/env bash
# README's quick start and release commands on a machine that has nothing yet:
#
#   fresh_root.sh SOURCE_DIR WORK_DIR
#
# Makes a minimal Debian 12 root (mmdebstrap, variant minbase, with git and
# ca-certificates only) from this machine's own apt sources
# (/etc/apt/sources.list and the *.list and *.sources files beside it), clones
# SOURCE_DIR's committed tree into it (git clone), and there runs, as root and as README
# writes them, `bash scripts/quickstart.sh` and `bash scripts/release.sh dist`;
# those install whatever else they need themselves. Then checks that the
# demo received messages on its three endpoints and that dist/SHA256SUMS
# verifies. The root's mounts (/proc, /sys, /dev) live in a mount namespace of
# their own and its processes in a PID namespace, so none outlives the run;
# the root is deleted at the end.
#
# Needs root and the package archive: where mmdebstrap cannot reach the
# archive it prints "SKIPPED: ..." and exits 77. It runs outside the test
# command's hermetic network namespace (it downloads packages), and needs
# nothing of the other steps, so it can run beside them.
# OVRA_RELEASE_JOBS (default: nproc) is the release's build jobs there;
# OVRA_FRESH_ROOT_KEEP=1 keeps WORK_DIR/root for a look inside. With
# OVRA_RELEASE_DEBIAN11_ROOT the release there builds its glibc 2.31 binaries
# in that Debian 11 root (made first when missing), mounted into the fresh
# root, instead of making one of its own.
set -euo pipefail

source_dir="$(cd "$1" && pwd)" work_dir="$2"
fail() { echo "fresh_root: $*" >&2; exit 1; }
step() { echo "-- $*"; }
[[ $EUID -eq 0 ]] || fail "needs root (mmdebstrap, chroot)"
# shellcheck source=scripts/lib/packages.sh
source "$source_dir/scripts/lib/packages.sh"
# shellcheck source=scripts/lib/debian11_root.sh
source "$source_dir/scripts/lib/debian11_root.sh"
ovra_require_packages mmdebstrap git || fail "mmdebstrap and git are missing"

mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"
root="$work_dir/root"
if [[ -d "$root" ]] && grep -qF " $root" /proc/self/mountinfo; then fail "something is mounted under $root"; fi
rm -rf "$root"
started=$SECONDS
elapsed() { echo "$((SECONDS - started)) s"; }

sources=()
[[ -f /etc/apt/sources.list ]] && grep -qE '^[[:space:]]*deb ' /etc/apt/sources.list && sources+=(/etc/apt/sources.list)
for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] && sources+=("$file")
done
[[ ${#sources[@]} -gt 0 ]] || fail "this machine has no apt sources"

step "mmdebstrap bookworm, minbase, from ${sources[*]}"
status=0
# In a mount and PID namespace of its own: on a loaded machine mmdebstrap's
# unmount of the root's /proc can find it still busy ("target is busy", a
# warning only), and the mount would outlive it on the machine.
unshare --mount --propagation private --pid --fork \
    mmdebstrap --variant=minbase --include=git,ca-certificates,debian-archive-keyring bookworm "$root" \
    "${sources[@]}" >"$work_dir/mmdebstrap.log" 2>&1 || status=$?
# Before anything under the root is removed or mounted again.
ovra_unmount_leftovers "$root" || fail "cannot unmount what mmdebstrap left in $root"
if [[ $status -ne 0 ]]; then
    if grep -qiE 'Failed to fetch|Temporary failure resolving|Could not resolve|Unable to connect|Connection failed|Could not connect|Network is unreachable|Some index files failed' \
        "$work_dir/mmdebstrap.log"; then
        grep -iE 'Failed to fetch|resolv|connect|unreachable' "$work_dir/mmdebstrap.log" | head -n 3 >&2
        rm -rf "$root"
        echo "SKIPPED: mmdebstrap cannot reach the package archive of ${sources[*]}"
        exit 77
    fi
    tail -n 40 "$work_dir/mmdebstrap.log" >&2
    fail "mmdebstrap failed ($status)"
fi
echo "   root made in $(elapsed)"

# The clone: SOURCE_DIR's committed tree, with objects of its own (no links
# into SOURCE_DIR's repository, which may be a worktree of another).
git clone -q --no-hardlinks "$source_dir" "$root/root/ovra_tcp_client"
echo "   cloned $(git -C "$root/root/ovra_tcp_client" log -1 --format='%h %s' | cut -c1-70)"
debian11_root=""
if [[ -n "${OVRA_RELEASE_DEBIAN11_ROOT:-}" ]]; then
    ovra_debian11_root "$OVRA_RELEASE_DEBIAN11_ROOT" || fail "no Debian 11 root"
    debian11_root="$(cd "$OVRA_RELEASE_DEBIAN11_ROOT" && pwd)"
    mkdir -p "$root/root/debian11-root"
fi
cat >"$root/root/run.sh" <<'SCRIPT'
set -euo pipefail
export HOME=/root LC_ALL=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin OVRA_RELEASE_JOBS
[[ -z "$(ls -A /root/debian11-root 2>/dev/null)" ]] || export OVRA_RELEASE_DEBIAN11_ROOT=/root/debian11-root
cd /root/ovra_tcp_client
start=$SECONDS
echo "== bash scripts/quickstart.sh"
bash scripts/quickstart.sh
echo "== quick start took $((SECONDS - start)) s"
start=$SECONDS
echo "== bash scripts/release.sh dist"
bash scripts/release.sh dist
echo "== release took $((SECONDS - start)) s"
cd dist
sha256sum -c SHA256SUMS
SCRIPT

step "in the root: bash scripts/quickstart.sh, bash scripts/release.sh dist (log: $work_dir/run.log)"
status=0
unshare --mount --propagation private --pid --fork bash -euo pipefail -c '
    root="$1"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    [[ -z "$3" ]] || mount --bind "$3" "$root/root/debian11-root"
    chroot "$root" env -i TERM=dumb OVRA_RELEASE_JOBS="$2" bash /root/run.sh' fresh_root "$root" \
    "${OVRA_RELEASE_JOBS:-$(nproc)}" "$debian11_root" \
    >"$work_dir/run.log" 2>&1 </dev/null || status=$?
grep -E '^== ' "$work_dir/run.log" | sed 's/^/   /'
if [[ $status -ne 0 ]]; then
    tail -n 60 "$work_dir/run.log" >&2
    fail "the documented commands failed in the fresh root ($status)"
fi
for id in 0 1 2; do
    grep -qE "^client=$id messages=[1-9]" "$work_dir/run.log" ||
        fail "the quick start's demo received nothing on endpoint $id"
done
grep -q ': OK$' "$work_dir/run.log" || fail "dist/SHA256SUMS listed nothing"
if grep -E ': FAILED' "$work_dir/run.log"; then fail "dist/SHA256SUMS does not verify"; fi
echo "   $(grep -c ': OK$' "$work_dir/run.log") artefacts verified by sha256sum -c"

# Nothing is mounted under the root any more: the namespace has gone.
if grep -qF " $root" /proc/self/mountinfo; then fail "mounts under $root survived the run"; fi
if [[ "${OVRA_FRESH_ROOT_KEEP:-0}" != 1 ]]; then rm -rf "$root"; fi
echo "fresh_root: passed in $(elapsed)"
