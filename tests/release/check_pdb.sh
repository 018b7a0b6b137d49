#!/usr/bin/env bash
# Checks that a PDB belongs to a DLL: the GUID and age in the DLL's debug
# directory (its CodeView record) are the PDB's own, the record names the
# PDB's file name, and the PDB's public symbols hold the DLL's exports.
#
#   check_pdb.sh DLL PDB
#
# Needs llvm-readobj and llvm-pdbutil (Debian: llvm, or llvm-16).
set -euo pipefail

dll="$1" pdb="$2"
fail() { echo "check_pdb: $*" >&2; exit 1; }
tool() {
    local name
    for name in "$1" "$1-16"; do
        command -v "$name" >/dev/null && { echo "$name"; return; }
    done
    fail "no $1 (Debian: llvm)"
}
readobj="$(tool llvm-readobj)" pdbutil="$(tool llvm-pdbutil)"

record="$("$readobj" --coff-debug-directory "$dll")" || fail "cannot read the debug directory of $dll"
# PDBGUID: (B0 B1 ... B15): the GUID's first three fields are little-endian.
read -r -a bytes <<<"$(sed -n 's/^ *PDBGUID: (\(.*\))$/\1/p' <<<"$record" | head -n 1)"
[[ ${#bytes[@]} -eq 16 ]] || fail "$dll has no CodeView record with a PDB GUID"
dll_guid="{${bytes[3]}${bytes[2]}${bytes[1]}${bytes[0]}-${bytes[5]}${bytes[4]}-${bytes[7]}${bytes[6]}-${bytes[8]}${bytes[9]}-$(
    IFS=; echo "${bytes[*]:10:6}")}"
dll_age="$(sed -n 's/^ *PDBAge: \([0-9]*\)$/\1/p' <<<"$record" | head -n 1)"
dll_name="$(sed -n 's/^ *PDBFileName: \(.*\)$/\1/p' <<<"$record" | head -n 1)"

summary="$("$pdbutil" dump --summary "$pdb")" || fail "$pdb is no PDB that $pdbutil reads"
pdb_guid="$(sed -n 's/^ *GUID: \({.*}\)$/\1/p' <<<"$summary" | head -n 1)"
pdb_age="$(sed -n 's/^ *Age: \([0-9]*\)$/\1/p' <<<"$summary" | head -n 1)"

echo "   $(basename "$dll"): GUID $dll_guid age $dll_age, names '$dll_name'"
echo "   $(basename "$pdb"): GUID $pdb_guid age $pdb_age"
[[ "${dll_guid^^}" == "${pdb_guid^^}" ]] || fail "$pdb (GUID $pdb_guid) is not the PDB of $dll (GUID $dll_guid)"
[[ "$dll_age" == "$pdb_age" ]] || fail "$pdb has age $pdb_age, $dll asks for age $dll_age"
[[ "${dll_name##*[/\\]}" == "$(basename "$pdb")" ]] || fail "$dll names its PDB '$dll_name', not $(basename "$pdb")"

# The exports, by name, among the PDB's public symbols.
mapfile -t exports < <(x86_64-w64-mingw32-objdump -p "$dll" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^.*\] \(ovra_client_[a-z_]*\)$/\1/p' | sort -u)
[[ ${#exports[@]} -gt 0 ]] || fail "$dll exports no ovra_client_ function"
publics="$("$pdbutil" dump --publics "$pdb")"
for name in "${exports[@]}"; do
    grep -q "\`$name\`" <<<"$publics" || fail "$pdb has no public symbol $name"
done
echo "   the PDB's public symbols hold all ${#exports[@]} exports"
