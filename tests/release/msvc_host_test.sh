#!/usr/bin/env bash
# Links msvc_host.c the way an MSVC toolchain does (clang for the MSVC target,
# lld-link, no MinGW library, no C runtime) against the MSVC-style import
# library, checks what the import library and the program name, and runs the
# program under Wine against the sample server:
#
#   msvc_host_test.sh WORK_DIR SOURCE_DIR IMPORT_LIBRARY DLL SAMPLE_SERVER WINE64
set -euo pipefail

work_dir="$1" source_dir="$2" import_library="$3" dll="$4" server="$5" wine64="$6"
fail() { echo "msvc_host_test: $*" >&2; exit 1; }
rm -rf "$work_dir"
mkdir -p "$work_dir"

# The twelve functions the header declares, and the ones the import library names.
mapfile -t declared < <(sed -n 's/^OVRA_TCP_CLIENT_API [^(]*[ *]\(ovra_client_[a-z_]*\)(.*/\1/p' \
    "$source_dir/include/ovra_tcp_client.h" | sort)
[[ ${#declared[@]} -eq 12 ]] || fail "the header declares ${#declared[@]} functions, not 12: ${declared[*]}"
mapfile -t named < <(llvm-nm "$import_library" | awk '$2 == "T" && $3 ~ /^ovra_client_/ { print $3 }' | sort -u)
[[ "${named[*]}" == "${declared[*]}" ]] ||
    fail "ovra_tcp_client.lib names '${named[*]}', the header declares '${declared[*]}'"
mapfile -t imported < <(llvm-nm "$import_library" | awk '$2 == "T" && $3 ~ /^__imp_ovra_client_/ { print $3 }' | sort -u)
[[ ${#imported[@]} -eq 12 ]] || fail "ovra_tcp_client.lib has ${#imported[@]} __imp_ symbols, not 12"

cd "$work_dir"
clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -fno-stack-protector -O1 \
    -Wall -Wextra -Werror -DOVRA_TCP_CLIENT_USING_SHARED -I"$source_dir/include" \
    -c "$source_dir/tests/release/msvc_host.c" -o msvc_host.obj
llvm-dlltool -m i386:x86-64 -d "$source_dir/tests/release/kernel32.def" -l kernel32.lib
lld-link /nologo /nodefaultlib /entry:host_entry /subsystem:console msvc_host.obj "$import_library" \
    kernel32.lib /out:msvc_host.exe

dlls="$(llvm-readobj --coff-imports msvc_host.exe | awk '$1 == "Name:" { print $2 }' | sort | tr '\n' ' ')"
[[ "$dlls" == "kernel32.dll ovra_tcp_client.dll " ]] || fail "msvc_host.exe imports from: $dlls"

cp "$dll" .
bash "$source_dir/tests/release/serve_and_run.sh" "$work_dir/run" "$server" --wine "$wine64" -- \
    "$work_dir/msvc_host.exe"
