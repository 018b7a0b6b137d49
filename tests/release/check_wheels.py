#!/usr/bin/env python3
"""Checks the native libraries that the wheels bundle against their tags.

    check_wheels.py [--license FILE] WHEEL...
    check_wheels.py --library FILE --tag PLATFORM_TAG

For every wheel: the file name's tag and the WHEEL file's Tag agree; METADATA
names the MIT license and the license file is inside (equal to FILE when
given); every bundled native library is stripped and fits the platform tag:

  manylinux_2_X_x86_64  an x86-64 ELF whose DT_NEEDED libraries are all in
                        the tag's policy list and whose symbol version needs
                        (GLIBC_*, GLIBCXX_*, CXXABI_*, GCC_*) are all covered
                        by the tag's policy; no C++ runtime symbol exported.
  win_amd64             an x86-64 PE that imports from Windows system DLLs
                        only (no MinGW runtime DLL).

--library checks one library alone against a tag (the wheel's metadata is
not read). Exit status 1 with one line per finding when anything fails.
Needs only Python 3, readelf (binutils) and x86_64-w64-mingw32-objdump.
"""

import argparse
import email.parser
import os
import re
import subprocess
import sys
import tempfile
import zipfile

# Published manylinux policies (PEP 600; the policy lists that auditwheel
# applies), x86_64: the newest version of each symbol version family the tag
# allows, and the libraries a wheel may need from the system.
POLICY_LIBRARIES = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6",
    "libnsl.so.1", "libutil.so.1", "libpthread.so.0", "libresolv.so.2", "libanl.so.1",
    "libatomic.so.1", "libz.so.1", "libexpat.so.1", "libX11.so.6", "libXext.so.6",
    "libXrender.so.1", "libICE.so.6", "libSM.so.6", "libGL.so.1", "libgobject-2.0.so.0",
    "libgthread-2.0.so.0", "libglib-2.0.so.0",
}
POLICY_NEWEST = {
    "manylinux_2_17": {"GLIBC": "2.17", "GLIBCXX": "3.4.19", "CXXABI": "1.3.7", "GCC": "4.8.0"},
    "manylinux_2_31": {"GLIBC": "2.31", "GLIBCXX": "3.4.28", "CXXABI": "1.3.12", "GCC": "10.0.0"},
    "manylinux_2_34": {"GLIBC": "2.34", "GLIBCXX": "3.4.29", "CXXABI": "1.3.13", "GCC": "7.0.0"},
    "manylinux_2_35": {"GLIBC": "2.35", "GLIBCXX": "3.4.30", "CXXABI": "1.3.13", "GCC": "12.0.0"},
    "manylinux_2_36": {"GLIBC": "2.36", "GLIBCXX": "3.4.30", "CXXABI": "1.3.13", "GCC": "12.0.0"},
}
# Version names of these families that carry no number (CXXABI_TM_1 and the
# like) are allowed by every tag listed above.
POLICY_UNNUMBERED = {"CXXABI_TM_1", "CXXABI_FLOAT128"}
# The C++ runtime's symbols: a library that exports any of them would
# interpose on (or be interposed by) the host's own libstdc++.
CXX_RUNTIME_SYMBOL = re.compile(r"^(_ZNS|_ZNKS|_ZSt|_ZNSt|_ZNKSt|_ZN9__gnu_cxx|_ZTIS|_ZTVS|_ZTSS|"
                                r"_ZTISt|_ZTVSt|_ZTSSt|__cxa_|__gxx_|_Unwind_|__dynamic_cast)")

# Windows DLLs that every 64-bit Windows has, in lower case; api-ms-win-*
# forwarders (the Universal CRT's) are allowed by prefix.
WINDOWS_SYSTEM_DLLS = {
    "kernel32.dll", "ntdll.dll", "advapi32.dll", "ws2_32.dll", "mswsock.dll", "msvcrt.dll",
    "ucrtbase.dll", "user32.dll", "bcrypt.dll", "secur32.dll", "iphlpapi.dll", "shell32.dll",
    "ole32.dll", "crypt32.dll",
}

LICENSE_CLASSIFIER = "License :: OSI Approved :: MIT License"


def version_key(text):
    return tuple(int(part) for part in text.split("."))


def run(*command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {result.stderr.strip() or 'failed'}")
    return result.stdout


def elf_facts(path):
    """DT_NEEDED, version needs, exported symbols and sections of an ELF file."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-W", "-d", path))
    versions = run("readelf", "-W", "-V", path)
    # Only the needs (.gnu.version_r), not the library's own definitions.
    needs_part = versions.split("Version needs section", 1)
    version_needs = set()
    if len(needs_part) == 2:
        version_needs = set(re.findall(r"Name: (\S+)\s+Flags:", needs_part[1]))
    exported = set()
    for line in run("readelf", "-W", "--dyn-syms", path).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK"):
            exported.add(fields[7].split("@", 1)[0])
    header = run("readelf", "-W", "-h", path)
    sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run("readelf", "-W", "-S", path), re.MULTILINE)
    return {
        "machine": re.search(r"Machine:\s+(.*)", header).group(1).strip(),
        "needed": needed,
        "version_needs": version_needs,
        "exported": exported,
        "sections": sections,
    }


def check_elf(path, tag):
    """Findings for an ELF library against manylinux_2_X_x86_64 TAG."""
    match = re.fullmatch(r"(manylinux_2_\d+)_x86_64", tag)
    if not match:
        return [f"{path}: {tag} is not a manylinux_2_X_x86_64 tag"]
    policy = POLICY_NEWEST.get(match.group(1))
    if policy is None:
        return [f"{path}: no policy known here for {tag} (known: {', '.join(sorted(POLICY_NEWEST))})"]
    facts = elf_facts(path)
    findings = []
    if facts["machine"] != "Advanced Micro Devices X86-64":
        findings.append(f"{path}: machine is {facts['machine']}, not x86-64")
    for library in facts["needed"]:
        # The ELF loader (for __tls_get_addr) is part of the C library, as
        # the policy checks treat it; its symbol versions count as GLIBC's.
        if library not in POLICY_LIBRARIES and library != "ld-linux-x86-64.so.2":
            findings.append(f"{path}: needs {library}, which {tag} does not allow")
    for need in sorted(facts["version_needs"]):
        family, _, number = need.partition("_")
        if family not in policy:
            findings.append(f"{path}: needs symbol version {need}, which {tag} does not allow")
        elif need in POLICY_UNNUMBERED:
            continue
        elif not re.fullmatch(r"\d+(\.\d+)*", number) or version_key(number) > version_key(policy[family]):
            findings.append(f"{path}: needs {need}, newer than {tag} allows ({family}_{policy[family]})")
    leaked = sorted(name for name in facts["exported"] if CXX_RUNTIME_SYMBOL.match(name))
    if leaked:
        findings.append(f"{path}: exports {len(leaked)} C++ runtime symbols, for example {leaked[0]}")
    debug = [name for name in facts["sections"] if name == ".symtab" or name.startswith(".debug")]
    if debug:
        findings.append(f"{path}: not stripped ({', '.join(debug)})")
    return findings


def check_pe(path, tag):
    """Findings for a DLL against the win_amd64 TAG."""
    if tag != "win_amd64":
        return [f"{path}: a DLL in a wheel tagged {tag}"]
    objdump = "x86_64-w64-mingw32-objdump"
    findings = []
    if "file format pei-x86-64" not in run(objdump, "-f", path):
        findings.append(f"{path}: not a 64-bit Windows DLL")
    imports = re.findall(r"^\s*DLL Name: (\S+)", run(objdump, "-p", path), re.MULTILINE)
    if not imports:
        findings.append(f"{path}: no import table found")
    for dll in imports:
        name = dll.lower()
        if name not in WINDOWS_SYSTEM_DLLS and not name.startswith("api-ms-win-"):
            findings.append(f"{path}: imports {dll}, which is no Windows system DLL")
    sections = re.findall(r"^\s*\d+\s+(\S+)", run(objdump, "-h", path), re.MULTILINE)
    debug = [name for name in sections if name.startswith(".debug")]
    if debug:
        findings.append(f"{path}: not stripped ({', '.join(debug)})")
    # A stripped image has no COFF symbol table.
    if re.search(r"^PointerToSymbolTable\s+0*[1-9a-fA-F]", run(objdump, "-x", path), re.MULTILINE):
        findings.append(f"{path}: not stripped (it has a COFF symbol table)")
    return findings


def check_library(path, tag):
    with open(path, "rb") as stream:
        magic = stream.read(4)
    if magic == b"\x7fELF":
        return check_elf(path, tag)
    if magic[:2] == b"MZ":
        return check_pe(path, tag)
    return [f"{path}: neither ELF nor PE"]


def check_wheel(wheel, license_file):
    name = os.path.basename(wheel)
    parts = name[: -len(".whl")].split("-")
    if not name.endswith(".whl") or len(parts) not in (5, 6):
        return [f"{name}: not a wheel file name"]
    file_tag = "-".join(parts[-3:])
    findings = []
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        dist_info = sorted({entry.split("/", 1)[0] for entry in names if entry.split("/", 1)[0].endswith(".dist-info")})
        if len(dist_info) != 1:
            return [f"{name}: {len(dist_info)} .dist-info folders"]
        info = dist_info[0]
        wheel_file = email.parser.Parser().parsestr(archive.read(f"{info}/WHEEL").decode())
        tags = wheel_file.get_all("Tag") or []
        if tags != [file_tag]:
            findings.append(f"{name}: WHEEL says Tag {tags}, the file name {file_tag}")
        if wheel_file.get("Root-Is-Purelib", "").lower() != "false":
            findings.append(f"{name}: Root-Is-Purelib is not false, though it bundles a native library")
        metadata = email.parser.Parser().parsestr(archive.read(f"{info}/METADATA").decode())
        expression = metadata.get("License-Expression")
        license_field = metadata.get("License")
        classifiers = metadata.get_all("Classifier") or []
        if expression is not None and expression != "MIT":
            findings.append(f"{name}: License-Expression is {expression!r}")
        if expression is None and license_field != "MIT":
            findings.append(f"{name}: License is {license_field!r}, not MIT")
        if expression is None and LICENSE_CLASSIFIER not in classifiers:
            findings.append(f"{name}: no classifier {LICENSE_CLASSIFIER!r}")
        license_entries = [entry for entry in names
                           if entry.startswith(f"{info}/") and os.path.basename(entry) == "LICENSE"]
        if not license_entries:
            findings.append(f"{name}: no LICENSE file in {info}")
        elif license_file is not None:
            with open(license_file, "rb") as stream:
                if archive.read(license_entries[0]) != stream.read():
                    findings.append(f"{name}: {license_entries[0]} differs from {license_file}")
        platform_tag = parts[-1]
        libraries = [entry for entry in names if re.search(r"\.(so(\.\d+)*|dll)$", entry)]
        if not libraries:
            findings.append(f"{name}: bundles no native library, though tagged {platform_tag}")
        with tempfile.TemporaryDirectory() as scratch:
            for entry in libraries:
                path = archive.extract(entry, scratch)
                findings += [finding.replace(scratch + os.sep, f"{name}:")
                             for finding in check_library(path, platform_tag)]
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--license", help="the project's LICENSE, which the wheels must carry unchanged")
    parser.add_argument("--library", help="check this library alone against --tag")
    parser.add_argument("--tag", help="platform tag for --library, for example manylinux_2_34_x86_64")
    parser.add_argument("wheels", nargs="*")
    arguments = parser.parse_args()
    if arguments.library:
        if not arguments.tag or arguments.wheels:
            parser.error("--library needs --tag and no wheels")
        findings = check_library(arguments.library, arguments.tag)
        checked = f"{arguments.library} against {arguments.tag}"
    else:
        if not arguments.wheels:
            parser.error("no wheels named")
        findings = []
        for wheel in arguments.wheels:
            findings += check_wheel(wheel, arguments.license)
        checked = ", ".join(os.path.basename(wheel) for wheel in arguments.wheels)
    for finding in findings:
        print(f"check_wheels: {finding}", file=sys.stderr)
    if findings:
        return 1
    print(f"check_wheels: ok: {checked}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
