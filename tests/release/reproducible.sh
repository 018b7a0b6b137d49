#!/usr/bin/env bash
# The same artefacts twice:
#
#   reproducible.sh SOURCE_DIR WORK_DIR
#
# Clones SOURCE_DIR's committed tree into two folders of different names and
# depths, runs `bash scripts/release.sh dist` in one and then in the other
# (so at different times, from different paths, each with new build trees),
# and compares their dist/SHA256SUMS, which list every artefact: the zip, the
# tar.gz, the .debs, the wheels and the .nupkg. The second clone and its
# release are made under umask 0002 (the first under 022), in another time
# zone and locale, with another number of build jobs. A file that differs is
# named, with the members inside it that differ. OVRA_RELEASE_JOBS (default
# 4) is the first run's jobs, the second takes 2; OVRA_RELEASE_DEBIAN11_ROOT
# is passed on.
set -euo pipefail

source_dir="$(cd "$1" && pwd)" work_dir="$2"
fail() { echo "reproducible: $*" >&2; exit 1; }
step() { echo "-- $*"; }
rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"

clones=("$work_dir/first/ovra_tcp_client" "$work_dir/second/a/deeper/folder/with-another-name")
# Each run's umask, time zone, locale and build jobs.
masks=(022 0002)
zones=(UTC Pacific/Chatham)
locales=(C C.UTF-8)
jobs=("${OVRA_RELEASE_JOBS:-4}" 2)
for run in 0 1; do
    mkdir -p "$(dirname "${clones[$run]}")"
    (umask "${masks[$run]}" && git clone -q --no-hardlinks "$source_dir" "${clones[$run]}")
done
echo "   commit $(git -C "${clones[0]}" log -1 --format='%h, SOURCE_DATE_EPOCH %ct')"
# The second checkout's files must differ in mode, or the umask is not tried.
[[ "$(stat -c %a "${clones[1]}/README.md")" == 664 && "$(stat -c %a "${clones[0]}/README.md")" == 644 ]] ||
    fail "the clones' modes do not follow their umasks"

run=0
for clone in "${clones[@]}"; do
    run=$((run + 1))
    index=$((run - 1))
    step "release $run in $clone (umask ${masks[$index]}, TZ=${zones[$index]}, LC_ALL=${locales[$index]}, -j ${jobs[$index]})"
    start=$SECONDS
    # The commit gives the time, not the caller's environment.
    (cd "$clone" && umask "${masks[$index]}" &&
        env -u SOURCE_DATE_EPOCH TZ="${zones[$index]}" LC_ALL="${locales[$index]}" OVRA_RELEASE_JOBS="${jobs[$index]}" \
            bash scripts/release.sh dist) >"$work_dir/release$run.log" 2>&1 ||
        { tail -n 40 "$work_dir/release$run.log"; fail "release $run failed"; }
    echo "   $((SECONDS - start)) s, $(wc -l <"$clone/dist/SHA256SUMS") artefacts"
    # One second at least between the runs, so that a time that leaks into an
    # artefact differs.
    sleep 1
done

first="${clones[0]}/dist" second="${clones[1]}/dist"
if cmp -s "$first/SHA256SUMS" "$second/SHA256SUMS"; then
    sed 's/^/   /' "$first/SHA256SUMS"
    echo "reproducible: passed, both runs gave the same $(wc -l <"$first/SHA256SUMS") artefacts"
    exit 0
fi

# unpack FILE DIR: FILE's members in DIR, to name those that differ.
unpack() {
    mkdir -p "$2"
    case "$1" in
        *.deb) dpkg-deb --raw-extract "$1" "$2" ;;
        *.tar.gz) tar -xzf "$1" -C "$2" ;;
        *.zip | *.whl | *.nupkg) unzip -q "$1" -d "$2" ;;
    esac
}
echo "reproducible: the two runs differ:" >&2
diff <(sed 's/^[0-9a-f]*  //' "$first/SHA256SUMS") <(sed 's/^[0-9a-f]*  //' "$second/SHA256SUMS") |
    sed -n 's/^[<>] /   only in one run: /p' >&2 || true
while read -r sum name; do
    other="$(awk -v name="$name" '$2 == name { print $1 }' "$second/SHA256SUMS")"
    [[ -n "$other" && "$other" != "$sum" ]] || continue
    echo "   differs: $name" >&2
    unpack "$first/$name" "$work_dir/diff/1/$name" 2>/dev/null || true
    unpack "$second/$name" "$work_dir/diff/2/$name" 2>/dev/null || true
    members="$(diff -rq "$work_dir/diff/1/$name" "$work_dir/diff/2/$name" 2>&1 || true)"
    if [[ -n "$members" ]]; then
        sed 's/^/     /' <<<"$members" >&2
    else
        echo "     the same members: the archive's own data (entry times, order, attributes) differ" >&2
    fi
done <"$first/SHA256SUMS"
fail "release runs from two clones gave different artefacts"
