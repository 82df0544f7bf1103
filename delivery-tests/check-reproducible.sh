#!/usr/bin/env bash
# Two builds of one tree give the same packages, byte for byte: the packages
# of the tree's own build trees (`make package`) against those of a second
# build, made later from a copy of the same files in a directory elsewhere
# (another path, another length). The second build configures both presets
# afresh and builds only what the packages hold (package_contents), so it
# takes a fraction of a full build. Both use the time stamp of the tree's
# last commit. When packages differ, the control data, the member listings
# and the files that differ are shown.
#   check-reproducible.sh <source tree>
set -uo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null) || epoch=1700000000
export SOURCE_DATE_EPOCH=$epoch

if ! make -s -C "$src" package PACKAGE_DIR="$work/first" >"$work/first.log" 2>&1; then
  fail "make package in the tree failed"; tail -n 30 "$work/first.log"; exit 1
fi

# The same files, tracked and new ones alike (a tree under work is tested
# as it stands), in a directory whose path has nothing in common with the
# tree's.
copy=$work/elsewhere/a-longer/path/to-the-second-copy
mkdir -p "$copy"
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 -I{} sh -c '[ -e "{}" ] || [ -L "{}" ] && printf "%s\0" "{}"' |
     tar --null -T - -cf -) | tar -xf - -C "$copy"
else
  (cd "$src" && tar --exclude=./build --exclude=./dist -cf - .) | tar -xf - -C "$copy"
fi
for preset in i386 x86_64; do
  if ! (cd "$copy" && cmake --preset "$preset" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON &&
        cmake --build --preset "$preset" --target package_contents -j "${JOBS:-$(nproc)}") \
       >"$work/second-$preset.log" 2>&1; then
    fail "the second build ($preset) failed"; tail -n 30 "$work/second-$preset.log"; exit 1
  fi
done
if ! make -s -C "$copy" cpack PACKAGE_DIR="$work/second" >"$work/second.log" 2>&1; then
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

[ $status -eq 0 ] &&
  echo "ok   $compared packages are identical from $src and from $copy (SOURCE_DATE_EPOCH=$epoch)"
exit $status
