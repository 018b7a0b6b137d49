#!/usr/bin/env bash
# enter.sh COMMAND [ARGS...]
#
# The first process inside the private namespaces that scripts/run_tests.sh
# creates (unshare --net --mount [--pid --fork --mount-proc]). It makes the
# namespace hermetic and then runs COMMAND in it:
#   - loopback is brought up, and no other interface may exist;
#   - this directory's hosts, nsswitch.conf and resolv.conf are bind-mounted
#     over /etc, so that a name resolves from the hosts file or not at all;
#   - a name-service cache daemon's socket directory is hidden, since its
#     answers would come from outside the namespace;
#   - OVRA_TEST_HERMETIC_DNS=1 tells the tests that resolving is safe here.
# The mounts are private to the namespace and vanish with it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

fail() {
    echo "hermetic: $*" >&2
    exit 97
}

[[ $# -gt 0 ]] || fail "no command given"

ip link set lo up || fail "cannot bring up lo"
others="$(ip -o link show | awk -F': ' '$2 != "lo" { print $2 }')"
[[ -z "$others" ]] || fail "the namespace has interfaces besides lo: $others"

# A symlinked /etc file (resolv.conf often is one) is covered at the file the
# link names. Without a resolv.conf the resolver asks loopback anyway.
for file in hosts nsswitch.conf resolv.conf; do
    target="/etc/$file"
    if [[ ! -e "$target" ]]; then
        [[ "$file" == resolv.conf ]] && continue
        fail "$target does not exist, nothing to bind over"
    fi
    mount --bind "$here/$file" "$target" || fail "cannot bind $file over $target"
done

for dir in /run/nscd /var/run/nscd; do
    if [[ -d "$dir" ]]; then
        mount -t tmpfs -o size=1m,mode=0755 tmpfs "$dir" || fail "cannot hide $dir"
    fi
done

# What the tests rely on, checked before any test runs. getent ahosts asks
# getaddrinfo with AI_ADDRCONFIG, which filters nothing here because only
# loopback addresses exist (the library itself passes no flags).
addresses_of() {
    getent ahosts "$1" | awk '$2 == "STREAM" { print $1 }' | paste -sd, -
}
[[ "$(addresses_of ovra-local.test)" == "127.0.0.1" ]] || fail "ovra-local.test is not 127.0.0.1 alone"
[[ "$(addresses_of ovra-multi.test)" == "127.0.0.2,127.0.0.3" ]] ||
    fail "ovra-multi.test is not 127.0.0.2 then 127.0.0.3"
[[ "$(addresses_of ovra-v6only.test)" == "100::1" ]] || fail "ovra-v6only.test is not 100::1 alone"
if getent hosts ovra-missing.test >/dev/null; then fail "ovra-missing.test resolves"; fi

export OVRA_TEST_HERMETIC_DNS=1
exec "$@"
