#!/usr/bin/env bash
# The project as another project's subproject, and a missing GoogleTest:
#
#   subproject_test.sh WORK_DIR SOURCE_DIR GENERATOR HOST_SOURCE SAMPLE_SERVER
#
# 1. An outer project (subproject/) adds the source tree with add_subdirectory:
#    only the library is built (no test, demo, tool or benchmark), warnings are
#    not errors, and its host links ovra::tcp_client and takes five messages.
# 2. The project configured on its own with no GoogleTest sources stops with
#    one line that names the Debian package and -DOVRA_BUILD_TESTS=OFF.
set -euo pipefail

work_dir="$1" source_dir="$2" generator="$3" host_source="$4" server="$5"
fail() { echo "subproject_test: $*" >&2; exit 1; }
rm -rf "$work_dir"
mkdir -p "$work_dir"
outer="$work_dir/outer"

cmake -S "$source_dir/tests/release/subproject" -B "$outer" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
    -DOVRA_SOURCE_DIR="$source_dir" -DOVRA_HOST_SOURCE="$host_source" >"$work_dir/configure.log" 2>&1 ||
    { cat "$work_dir/configure.log"; fail "the outer project does not configure"; }
for option in OVRA_BUILD_TESTS OVRA_BUILD_DEMO OVRA_BUILD_TOOLS OVRA_BUILD_BENCH OVRA_WARNINGS_AS_ERRORS; do
    grep -qx "$option:BOOL=OFF" "$outer/CMakeCache.txt" || fail "$option is not OFF in a subproject"
done
cmake --build "$outer" --parallel "$(nproc)" >"$work_dir/build.log" 2>&1 ||
    { tail -n 40 "$work_dir/build.log"; fail "the outer project does not build"; }
# The compile flags as the generator wrote them (Makefiles or Ninja).
mapfile -t flag_files < <(find "$outer" \( -name flags.make -o -name build.ninja \) -type f)
[[ ${#flag_files[@]} -gt 0 ]] || fail "no compile flags found in the outer build"
grep -q -- '-Wall' "${flag_files[@]}" || fail "the library's warnings are missing in a subproject build"
if grep -q -- '-Werror' "${flag_files[@]}"; then fail "a subproject build uses -Werror"; fi
for program in ovra_demo ovra_sample_server ovra_bench; do
    [[ -z "$(find "$outer" -name "$program" -type f)" ]] || fail "a subproject build made $program"
done
[[ -z "$(find "$outer" -name 'libgtest*' -type f)" ]] || fail "a subproject build made GoogleTest"
bash "$source_dir/tests/release/serve_and_run.sh" "$work_dir/run" "$server" -- "$outer/outer_host"

status=0
cmake -S "$source_dir" -B "$work_dir/no_googletest" -G "$generator" \
    -DOVRA_GTEST_SOURCE_DIR="$work_dir/absent" >"$work_dir/no_googletest.log" 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "the project configured its tests without GoogleTest sources"
grep -q "install Debian's package googletest.*-DOVRA_BUILD_TESTS=OFF" "$work_dir/no_googletest.log" ||
    { cat "$work_dir/no_googletest.log"; fail "no one-line message about the missing GoogleTest"; }
echo "subproject_test: passed"
