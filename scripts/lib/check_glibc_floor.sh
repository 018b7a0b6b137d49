#!/usr/bin/env bash
# What shipped Linux binaries need of the system, from their dynamic symbol
# tables (objdump -T):
#
#   bash scripts/lib/check_glibc_floor.sh FLOOR ELF...
#
# Each may need glibc symbol versions up to GLIBC_FLOOR and nothing of the
# C++ runtime or libgcc_s (no GLIBCXX_, CXXABI_ or GCC_ version): they link
# both statically. A strong undefined symbol without a version, other than
# the project's own unversioned ovra_client_ functions, is one that no
# library it names defines (as pthread functions are before glibc 2.34 for a
# binary that does not name libpthread): a finding too. One line per binary
# with the newest version it needs; exit status 1 when any needs more.
set -euo pipefail

floor="$1"
shift
[[ $# -gt 0 ]] || { echo "usage: check_glibc_floor.sh FLOOR ELF..." >&2; exit 2; }
failed=0
for binary in "$@"; do
    needs="$(objdump -T "$binary" | grep -oE '\((GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+\)' | tr -d '()' | sort -uV)" ||
        { echo "glibc floor: $binary: no symbol versions"; failed=1; continue; }
    newest="$(grep '^GLIBC_' <<<"$needs" | tail -n 1)"
    runtime="$(grep -vE '^GLIBC_' <<<"$needs" | tr '\n' ' ' || true)"
    unbound="$(readelf -W --dyn-syms "$binary" |
        awk '$7 == "UND" && $5 == "GLOBAL" && $8 != "" && $8 !~ /@/ && $8 !~ /^ovra_client_/ { print $8 }' | tr '\n' ' ')"
    if [[ -n "$unbound" ]]; then
        echo "glibc floor: $binary needs symbols that no library it names defines: $unbound"
        failed=1
    elif [[ -n "$runtime" ]]; then
        echo "glibc floor: $binary needs the system's C++ runtime: $runtime"
        failed=1
    elif [[ "$(printf '%s\n' "$newest" "GLIBC_$floor" | sort -V | tail -n 1)" != "GLIBC_$floor" ]]; then
        echo "glibc floor: $binary needs $newest, newer than GLIBC_$floor"
        failed=1
    else
        echo "   $(basename "$binary"): $newest at most"
    fi
done
exit "$failed"
