# The Debian 11 root (sourced, not run): scripts/release.sh builds the Linux
# binaries of the tar.gz, the wheel and the .nupkg in it, against glibc 2.31
# with GCC 10, and the release tests try those artefacts there.
#
#   source scripts/lib/debian11_root.sh
#   ovra_debian11_root ROOT                 make ROOT unless it is made already
#   ovra_debian11_run ROOT [--net] [--bind DIR:INNER[:ro]]... -- COMMAND...
#   ovra_unmount_leftovers DIR              unmount what is mounted under DIR
#
# ROOT is made once by mmdebstrap (variant minbase, the packages below only)
# from the Debian mirror that this machine's apt sources name, and reused
# while its stamp file names the same suite and packages. COMMAND
# runs in the root with mount and PID namespaces of its own, so that no mount
# and no process outlives it; --net adds a network namespace holding nothing
# but loopback. Both need root (or password-less sudo).

# GCC 10 and CMake 3.18 for the build; python3-venv for the wheel's trial
# (its pip installs the wheel offline).
ovra_debian11_packages=(g++ cmake make binutils python3 python3-venv)
ovra_debian11_suite=bullseye
# The floor the binaries built there have: Debian 11's C library.
# shellcheck disable=SC2034 # read by the scripts that source this file
ovra_debian11_glibc=2.31

_ovra_root_fail() {
    printf 'debian11 root: %s\n' "$*" >&2
    return 1
}

_ovra_as_root() {
    if [[ $EUID -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        sudo -n "$@"
    else
        _ovra_root_fail "needs root or password-less sudo to run $1"
    fi
}

# The Debian archive's URI from this machine's apt sources (one-line and
# deb822 forms), deb.debian.org when none names one.
_ovra_debian_mirror() {
    local file uri
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] || continue
        uri="$(sed -nE 's#^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?(https?://[^[:space:]]*/debian)/?[[:space:]].*#\2#p;
            s#^[[:space:]]*URIs:[[:space:]]+(https?://[^[:space:]]*/debian)/?[[:space:]]*$#\1#p' "$file" | head -n 1)"
        if [[ -n "$uri" ]]; then
            echo "$uri"
            return 0
        fi
    done
    echo http://deb.debian.org/debian
}

# ovra_unmount_leftovers ROOT: unmounts whatever is mounted under ROOT.
# mmdebstrap leaves its /proc or /sys mounted when its own umount finds them
# busy ("W: umount /sys failed"), and nothing may stay mounted in a root.
ovra_unmount_leftovers() {
    local mounted point
    mounted="$(awk -v root="$1/" 'index($5, root) == 1 { print $5 }' /proc/self/mountinfo | sort -r)"
    [[ -n "$mounted" ]] || return 0
    printf '== unmounting what mmdebstrap left mounted: %s\n' "$(tr '\n' ' ' <<<"$mounted")"
    while read -r point; do _ovra_as_root umount --lazy "$point" || return 1; done <<<"$mounted"
}

ovra_debian11_root() {
    local root="$1" mirror stamp
    mirror="$(_ovra_debian_mirror)"
    stamp="$ovra_debian11_suite ${ovra_debian11_packages[*]}"
    if [[ -f "$root/.ovra-root" && "$(cat "$root/.ovra-root")" == "$stamp" ]]; then
        return 0
    fi
    # Never remove what another root lends this one, or what is mounted in it.
    if [[ -d "$root" ]] && { mountpoint -q "$root" || grep -qF " $root/" /proc/self/mountinfo; }; then
        _ovra_root_fail "$root is, or holds, a mount point: not made again"
        return 1
    fi
    printf '== Debian 11 root: mmdebstrap %s from %s into %s\n' "$ovra_debian11_suite" "$mirror" "$root"
    mkdir -p "$(dirname "$root")"
    _ovra_as_root rm -rf "$root" "$root.new" || return 1
    local packages
    packages="$(IFS=,; echo "${ovra_debian11_packages[*]}")"
    if ! _ovra_as_root mmdebstrap --quiet --variant=minbase --include="$packages" "$ovra_debian11_suite" "$root.new" \
        "deb $mirror $ovra_debian11_suite main" >"$root.log" 2>&1; then
        tail -n 30 "$root.log" >&2
        ovra_unmount_leftovers "$root.new" && _ovra_as_root rm -rf "$root.new"
        _ovra_root_fail "mmdebstrap failed (log: $root.log)"
        return 1
    fi
    ovra_unmount_leftovers "$root.new" || return 1
    mkdir -p "$root.new/ovra" 2>/dev/null || _ovra_as_root mkdir -p "$root.new/ovra"
    echo "$stamp" | _ovra_as_root tee "$root.new/.ovra-root" >/dev/null
    _ovra_as_root mv "$root.new" "$root"
}

ovra_debian11_run() {
    local root="$1" net=() binds=() bind
    shift
    while [[ $# -gt 0 && "$1" != -- ]]; do
        case "$1" in
            --net) net=(--net) ;;
            --bind) binds+=("$2"); shift ;;
            *) _ovra_root_fail "ovra_debian11_run: unknown option $1"; return 1 ;;
        esac
        shift
    done
    [[ "${1:-}" == -- ]] || { _ovra_root_fail "ovra_debian11_run: no -- before the command"; return 1; }
    shift
    [[ -f "$root/.ovra-root" ]] || { _ovra_root_fail "$root is no Debian 11 root"; return 1; }
    # The bind mounts as "HOST INNER MODE" lines for the script below.
    local mounts=""
    for bind in "${binds[@]}"; do
        IFS=: read -r host inner mode <<<"$bind"
        mounts+="$(cd "$host" && pwd) $inner ${mode:-rw}"$'\n'
    done
    # The namespace's mounts stay its own (private). In a chroot, whose / is
    # no mount point, that cannot be set: there the mounts are as private as
    # those of whoever made the chroot (tests/release/fresh_root.sh makes its
    # root's private).
    local propagation=private
    mountpoint -q / || propagation=unchanged
    _ovra_as_root unshare --mount --propagation "$propagation" --pid --fork "${net[@]}" bash -euo pipefail -c '
        root="$1" mounts="$2" net="$3" epoch="$4"
        shift 4
        [[ -z "$net" ]] || ip link set lo up
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs tmpfs "$root/tmp"
        while read -r host inner mode; do
            [[ -n "$host" ]] || continue
            mkdir -p "$root$inner"
            mount --bind "$host" "$root$inner"
            [[ "$mode" == ro ]] && mount -o remount,bind,ro "$root$inner"
        done <<<"$mounts"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LC_ALL=C.UTF-8 \
            ${epoch:+SOURCE_DATE_EPOCH=$epoch} "$@"' debian11 "$root" "$mounts" "${net[*]}" "${SOURCE_DATE_EPOCH:-}" "$@"
}
