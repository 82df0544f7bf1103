#!/usr/bin/env bash
# Two builds of one tree give the same packages, byte for byte: the packages
# of the tree's own build trees (`make package`, umask 022) against those of
# a second build made as a Debian builder makes it from a release tarball:
# the files `git archive` gives (the tree as it stands: tracked changes and
# new files included), unpacked in a directory elsewhere (another path,
# another length) with no git history beside them, built under umask 002.
# Neither build is given SOURCE_DATE_EPOCH: both take it from the packaging
# changelog. The second build configures both presets afresh and builds
# only what the packages hold (package_contents), so it takes a fraction of
# a full build. When packages differ, the control data, the member listings
# and the files that differ are shown.
#   check-reproducible.sh <source tree>
set -uo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
unset SOURCE_DATE_EPOCH

if ! (umask 022 && make -s -C "$src" package PACKAGE_DIR="$work/first") >"$work/first.log" 2>&1; then
  fail "make package in the tree failed"; tail -n 30 "$work/first.log"; exit 1
fi

copy=$work/elsewhere/a-longer/path/to-the-second-copy
mkdir -p "$copy"
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  # git stash create records the work tree's tracked changes as a commit
  # without touching the tree; it prints nothing when there are none.
  snapshot=$(git -C "$src" stash create) || { fail "git stash create failed"; exit 1; }
  git -C "$src" archive --format=tar "${snapshot:-HEAD}" | tar -xf - -C "$copy" ||
    { fail "git archive failed"; exit 1; }
  (cd "$src" && git ls-files -z --others --exclude-standard | tar --null -T - -cf -) |
    tar -xf - -C "$copy"
else
  (cd "$src" && tar --exclude=./build --exclude=./dist -cf - .) | tar -xf - -C "$copy"
fi
[ ! -e "$copy/.git" ] || { fail "the copy has git history"; exit 1; }
for preset in i386 x86_64; do
  if ! (umask 002 && cd "$copy" && cmake --preset "$preset" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON &&
        cmake --build --preset "$preset" --target package_contents -j "${JOBS:-$(nproc)}") \
       >"$work/second-$preset.log" 2>&1; then
    fail "the second build ($preset) failed"; tail -n 30 "$work/second-$preset.log"; exit 1
  fi
done
if ! (umask 002 && make -s -C "$copy" cpack PACKAGE_DIR="$work/second") >"$work/second.log" 2>&1; then
  fail "cpack in the second build failed"; tail -n 30 "$work/second.log"; exit 1
fi

# show_difference <first .deb> <second .deb>
show_difference() {
  local a=$1 b=$2 side
  for side in a b; do
    mkdir -p "$work/diff/$side"
    dpkg-deb -R "${!side}" "$work/diff/$side"
    dpkg-deb -I "${!side}" >"$work/diff/$side.control"
    dpkg-deb -c "${!side}" >"$work/diff/$side.listing"
  done
  diff -u "$work/diff/a.control" "$work/diff/b.control" | head -n 20
  diff -u "$work/diff/a.listing" "$work/diff/b.listing" | head -n 20
  diff -rq "$work/diff/a" "$work/diff/b" | head -n 20
  rm -rf "$work/diff"
}

compared=0
for first in "$work"/first/*.deb; do
  name=$(basename "$first") second=$work/second/$(basename "$first")
  if [ ! -f "$second" ]; then fail "the second build made no $name"; continue; fi
  compared=$((compared + 1))
  if ! cmp -s "$first" "$second"; then
    fail "$name differs between the two builds"
    show_difference "$first" "$second"
  fi
done
extra=$(cd "$work/second" && for f in *.deb; do [ -f "$work/first/$f" ] || echo "$f"; done)
[ -z "$extra" ] || fail "only the second build made: $extra"
[ "$compared" -gt 0 ] || fail "no package to compare"

# Every member's time is the packaging changelog's date.
epoch=$(dpkg-parsechangelog -l "$src/cmake/debian/changelog" -STimestamp)
for deb in "$work"/second/*.deb; do
  stray=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tvf - --full-time |
          awk -v d="$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" '$4" "$5 != d' | head -n 3)
  [ -z "$stray" ] || fail "$(basename "$deb") has members not dated from the changelog: $stray"
done

[ $status -eq 0 ] &&
  echo "ok   $compared packages are identical from $src (umask 022) and from an archive of it at $copy (umask 002), dated $(date -u -d "@$epoch" +%F)"
exit $status
