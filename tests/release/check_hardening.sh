#!/usr/bin/env bash
# Debian's hardening in shipped Linux binaries, as the compiler and the linker
# leave it in the files (the flags of cmake/OvraHardening.cmake):
#
#   check_hardening.sh ELF...
#
# Every one: a GNU_RELRO segment and BIND_NOW (full RELRO, -z relro -z now),
# and __stack_chk_fail imported (-fstack-protector-strong); programs (those
# with an interpreter) position-independent (PIE). The checked libc functions
# (__*_chk, -D_FORTIFY_SOURCE) are counted, not required: the compiler emits
# none where it knows no call's buffer size, or proves each large enough
# (lintian's hardening-no-fortify-functions judges the .debs). One line per
# binary; exit status 1 when any lacks something.
set -euo pipefail

[[ $# -gt 0 ]] || { echo "usage: check_hardening.sh ELF..." >&2; exit 2; }
failed=0
for binary in "$@"; do
    headers="$(readelf -W -l -d "$binary" 2>/dev/null)" || { echo "hardening: $binary: not an ELF file"; failed=1; continue; }
    imports="$(readelf -W --dyn-syms "$binary" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')"
    missing=()
    grep -q 'GNU_RELRO' <<<"$headers" || missing+=("RELRO")
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$headers" || missing+=("BIND_NOW")
    grep -qx '__stack_chk_fail' <<<"$imports" || missing+=("stack protector")
    checked="$(grep -cE '^__[a-z_]+_chk$' <<<"$imports" || true)"
    kind=library
    if grep -q 'Requesting program interpreter' <<<"$headers"; then
        kind=program
        grep -qE '\(FLAGS_1\).*PIE' <<<"$headers" || missing+=("PIE")
    fi
    if [[ ${#missing[@]} -gt 0 ]]; then
        echo "hardening: $binary ($kind) lacks: ${missing[*]}"
        failed=1
    else
        echo "   hardened: $(basename "$binary") ($kind, $checked checked libc functions)"
    fi
done
exit "$failed"
