#!/usr/bin/env bash
# Shows that tests/release/check_wheels.py tells a library that fits a wheel
# tag from one that does not, on the libraries of this build tree:
#
#   check_wheels_test.sh WORK_DIR SOURCE_DIR linux WHEEL_LIBRARY SHARED_LIBRARY
#   check_wheels_test.sh WORK_DIR SOURCE_DIR windows DLL CXX_COMPILER
#
# linux: this tree's wheel library (libstdc++ linked in) fits manylinux_2_36
#   but not 2_35 or the release's 2_31 (it needs GLIBC_2.36 and 2.34); the plain shared library needs
#   GLIBCXX_3.4.30, more than manylinux_2_34 allows; unstripped, neither fits.
# windows: the DLL, stripped, fits win_amd64 and no manylinux tag; a DLL that
#   imports the MinGW C++ runtime (libstdc++-6.dll) does not fit.
set -euo pipefail

work_dir="$1" source_dir="$2" platform="$3"
fail() { echo "check_wheels_test: $*" >&2; exit 1; }
rm -rf "$work_dir"
mkdir -p "$work_dir"
checker=("${PYTHON:-python3}" "$source_dir/tests/release/check_wheels.py")

# expect LIBRARY TAG ok|"FINDING": the checker passes, or fails naming FINDING.
cases=0
expect() {
    local library="$1" tag="$2" expected="$3" output status=0
    output="$("${checker[@]}" --library "$library" --tag "$tag" 2>&1)" || status=$?
    cases=$((cases + 1))
    if [[ "$expected" == ok ]]; then
        [[ $status -eq 0 ]] || fail "$(basename "$library") against $tag: expected to fit, got: $output"
    else
        [[ $status -eq 1 ]] || fail "$(basename "$library") against $tag: expected a finding '$expected', got status $status: $output"
        grep -qF -- "$expected" <<<"$output" || fail "$(basename "$library") against $tag: no '$expected' in: $output"
    fi
}

case "$platform" in
linux)
    wheel_library="$4" shared_library="$5"
    strip --strip-all -o "$work_dir/wheel.so.1" "$wheel_library"
    strip --strip-all -o "$work_dir/shared.so.1" "$(readlink -f "$shared_library")"
    expect "$work_dir/wheel.so.1" manylinux_2_36_x86_64 ok
    expect "$work_dir/wheel.so.1" manylinux_2_35_x86_64 "needs GLIBC_2.36, newer than manylinux_2_35_x86_64 allows"
    expect "$work_dir/wheel.so.1" manylinux_2_31_x86_64 "needs GLIBC_2.34, newer than manylinux_2_31_x86_64 allows"
    expect "$work_dir/wheel.so.1" manylinux_2_17_x86_64 "needs GLIBC_2.34, newer than manylinux_2_17_x86_64 allows"
    expect "$work_dir/wheel.so.1" win_amd64 "is not a manylinux_2_X_x86_64 tag"
    expect "$work_dir/shared.so.1" manylinux_2_34_x86_64 "needs GLIBCXX_3.4.30, newer than manylinux_2_34_x86_64 allows"
    expect "$wheel_library" manylinux_2_36_x86_64 "not stripped"
    # The static libstdc++ stays inside: only the interface is exported.
    exported="$(readelf -W --dyn-syms "$work_dir/wheel.so.1" |
        awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' | grep -vc '^ovra_client_' || true)"
    [[ "$exported" -eq 0 ]] || fail "the wheel's library exports $exported symbols besides ovra_client_*"
    ;;
windows)
    dll="$4" cxx="$5"
    x86_64-w64-mingw32-strip --strip-all -o "$work_dir/ovra_tcp_client.dll" "$dll"
    expect "$work_dir/ovra_tcp_client.dll" win_amd64 ok
    expect "$work_dir/ovra_tcp_client.dll" manylinux_2_36_x86_64 "a DLL in a wheel tagged manylinux_2_36_x86_64"
    expect "$dll" win_amd64 "not stripped"
    # A DLL linked against the shared C++ runtime, as g++ does without -static.
    printf '#include <string>\nextern "C" __declspec(dllexport) int size(const char* text) { return static_cast<int>(std::string(text).size()); }\n' \
        >"$work_dir/runtime.cpp"
    "$cxx" -shared -s -o "$work_dir/runtime.dll" "$work_dir/runtime.cpp"
    expect "$work_dir/runtime.dll" win_amd64 "imports libstdc++-6.dll, which is no Windows system DLL"
    ;;
*) fail "platform must be linux or windows, not '$platform'" ;;
esac
echo "check_wheels_test: $cases cases as expected"
