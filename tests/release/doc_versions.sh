#!/usr/bin/env bash
# The documentation names the version that ships:
#
#   doc_versions.sh SOURCE_DIR
#
# Every version number (three parts, so not an IPv4 address) on a line of
# README.md or docs/*.md that names the project (ovra..., Ovra...: an
# artefact, a package, a library file) must be the version of
# include/ovra_tcp_client_version.h. Lines that name no part of the project
# (a compiler's or a framework's version) are not checked. Each stale line is
# printed as FILE:LINE.
set -euo pipefail

source_dir="$(cd "$1" && pwd)"
header="$source_dir/include/ovra_tcp_client_version.h"
version_of() { awk -v part="$1" '$1 == "#define" && $2 == "OVRA_TCP_CLIENT_VERSION_" part { print $3 }' "$header"; }
version="$(version_of MAJOR).$(version_of MINOR).$(version_of PATCH)"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "doc_versions: no version in $header" >&2; exit 1; }

# Products whose versions the docs name beside the project's (".NET Framework
# 4.6.1", "Python 3.8.10"): a version right after one of these words is theirs.
other_products="Framework Core Standard Mono Python glibc Wine CMake cmake Debian"

cd "$source_dir"
checked=0 stale=0
while IFS= read -r hit; do
    # hit: FILE:LINE:VERSION
    found="${hit##*:}"
    checked=$((checked + 1))
    if [[ "$found" != "$version" ]]; then
        echo "doc_versions: ${hit%:*} names $found, not $version" >&2
        stale=$((stale + 1))
    fi
done < <(grep -nHi 'ovra' README.md docs/*.md |
    grep -oP '^[^:]+:[0-9]+:|(?:[A-Za-z]+ )?(?<![0-9])(?<![0-9]\.)[0-9]+\.[0-9]+\.[0-9]+(?!\.?[0-9])' |
    awk -v others="$other_products" '
        /:$/ { where = $0; next }
        # A version right after another product'"'"'s name is that product'"'"'s.
        { n = split($0, words, " "); if (n == 2) { if (index(" " others " ", " " words[1] " ")) next; $0 = words[2] } }
        { print where $0 }')
[[ $checked -gt 0 ]] || { echo "doc_versions: no version found in the documentation" >&2; exit 1; }
[[ $stale -eq 0 ]] || { echo "doc_versions: $stale of $checked version mentions are stale" >&2; exit 1; }
echo "doc_versions: passed, $checked mentions of $version"
