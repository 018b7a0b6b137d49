#!/usr/bin/env bash
# The DLL of this build tree and its PDB belong together, before and after
# stripping, and check_pdb.sh refuses the PDB of another link:
#
#   pdb_test.sh WORK_DIR SOURCE_DIR DLL PDB CXX_COMPILER
set -euo pipefail

work_dir="$1" source_dir="$2" dll="$3" pdb="$4" cxx="$5"
fail() { echo "pdb_test: $*" >&2; exit 1; }
check="$source_dir/tests/release/check_pdb.sh"
rm -rf "$work_dir"
mkdir -p "$work_dir/stripped" "$work_dir/other"
[[ -f "$pdb" ]] || fail "no $pdb"

echo "-- the build tree's DLL and PDB"
bash "$check" "$dll" "$pdb"
echo "-- the stripped DLL (as every package holds it) and the PDB"
x86_64-w64-mingw32-strip --strip-all -o "$work_dir/stripped/ovra_tcp_client.dll" "$dll"
cp "$pdb" "$work_dir/stripped/"
bash "$check" "$work_dir/stripped/ovra_tcp_client.dll" "$work_dir/stripped/ovra_tcp_client.pdb"

echo "-- a PDB of another link, under the same name"
printf 'extern "C" __declspec(dllexport) int ovra_client_get_abi_version(void) { return 0; }\n' >"$work_dir/other/other.cpp"
# GNU ld writes the PDB to the directory it runs in.
(cd "$work_dir/other" && "$cxx" -shared -Wl,--pdb= -o ovra_tcp_client.dll other.cpp)
cp "$work_dir/stripped/ovra_tcp_client.dll" "$work_dir/other/shipped.dll"
if output="$(bash "$check" "$work_dir/other/shipped.dll" "$work_dir/other/ovra_tcp_client.pdb" 2>&1)"; then
    fail "check_pdb.sh took the PDB of another link: $output"
fi
grep -q "is not the PDB of" <<<"$output" || fail "check_pdb.sh failed otherwise: $output"
echo "   refused: ${output##*check_pdb: }"
