#!/usr/bin/env bash
# The DLL of this build tree and its PDB belong together, before and after
# stripping and after cmake/packaging/reproducible_pdb.py (which every
# install runs), and check_pdb.sh refuses the PDB of another link:
#
#   pdb_test.sh WORK_DIR SOURCE_DIR BUILD_DIR DLL PDB CXX_COMPILER
set -euo pipefail

work_dir="$1" source_dir="$2" build_dir="$3" dll="$4" pdb="$5" cxx="$6"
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

echo "-- the stripped DLL and the PDB as an install leaves it"
mkdir -p "$work_dir/installed"
cp "$work_dir/stripped/ovra_tcp_client.dll" "$pdb" "$work_dir/installed/"
SOURCE_DATE_EPOCH=1000000000 "${PYTHON:-python3}" "$source_dir/cmake/packaging/reproducible_pdb.py" \
    "$work_dir/installed/ovra_tcp_client.pdb" "$build_dir"
bash "$check" "$work_dir/installed/ovra_tcp_client.dll" "$work_dir/installed/ovra_tcp_client.pdb"
if grep -qaF "$build_dir" "$work_dir/installed/ovra_tcp_client.pdb"; then fail "the installed PDB names $build_dir"; fi
grep -qaF "$build_dir" "$pdb" || fail "the linker's PDB does not name $build_dir (nothing to show)"
llvm-pdbutil dump --summary "$work_dir/installed/ovra_tcp_client.pdb" | grep 'Signature: 1000000000' >/dev/null ||
    fail "the installed PDB's signature is not SOURCE_DATE_EPOCH"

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
