# Debian packages for the project's commands (sourced, not run).
#
#   source scripts/lib/packages.sh
#   ovra_require_packages cmake g++ make
#
# Installs whichever of the named packages are not installed yet, as root or
# through password-less sudo, and fails with the missing names otherwise.
# apt-get update runs once per process, before the first install.
# OVRA_SKIP_PACKAGES=1 turns the step off (for machines set up by hand).

# The package groups that more than one command needs.
# shellcheck disable=SC2034 # read by the scripts that source this file
ovra_packages_linux_build=(cmake g++ make)
# shellcheck disable=SC2034
ovra_packages_windows_build=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)

# The reference (docs/reference): pandoc makes it; man, groff, Chromium and
# Python 3 check it (ctest -L docs).
# shellcheck disable=SC2034
ovra_packages_docs_build=(pandoc gzip)
# shellcheck disable=SC2034
ovra_packages_docs_test=(pandoc gzip man-db groff-base chromium python3)

# The dissector and capture tests (tests/record): tshark reads, tcpdump
# captures loopback.
# shellcheck disable=SC2034
ovra_packages_capture_test=(tshark tcpdump)

ovra_packages_updated=0

ovra_require_packages() {
    [[ "${OVRA_SKIP_PACKAGES:-0}" == 1 ]] && return 0
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            missing+=("$package")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    local sudo=()
    if [[ $EUID -ne 0 ]]; then
        if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
            sudo=(sudo -n)
        else
            printf 'packages: missing %s, and no root to install them\n' "${missing[*]}" >&2
            return 1
        fi
    fi
    printf '== installing %s\n' "${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if [[ $ovra_packages_updated -eq 0 ]]; then
        "${sudo[@]}" apt-get update -qq </dev/null || return 1
        ovra_packages_updated=1
    fi
    # tshark's package asks whether users outside the wireshark group may
    # capture; answered beforehand (no), so that the install never waits.
    if [[ " ${missing[*]} " == *" tshark "* ]]; then
        echo "wireshark-common wireshark-common/install-setuid boolean false" |
            "${sudo[@]}" debconf-set-selections || return 1
    fi
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
}
