#!/usr/bin/env bash
# Builds the Debian packages with `make package`, checks their control
# fields (architecture, dependencies found by dpkg-shlibdeps) and copyright
# files, installs them into this machine with dpkg -i, builds and runs hosts
# against the installed files as a user of the packages would (no prefix
# given but /usr), and removes them again with dpkg -r. The packages are
# always removed on the way out, and runs of this test on the machine take
# turns.
#   check-debian-packages.sh <source tree>
set -uo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
status=0
failures=0
fail() { echo "FAIL: $*"; status=1; failures=$((failures + 1)); }

# package|architecture|words its Depends must hold
expected=(
  "karvel-libhalvinedd1|i386|libc6"
  "karvel-libhalvinedd-dev|i386|karvel-libhalvinedd1 (="
  "karvel-pathgraph-dev|i386|"
  "karvel-libratewall1|amd64|libc6"
  "karvel-graphprograms|amd64|libstdc++6"
)
names=()
for entry in "${expected[@]}"; do names+=("${entry%%|*}"); done

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: dpkg -i cannot run here"; rm -rf "$work"; exit 77
fi

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
remove_all() {
  local name
  for name in "${names[@]}"; do
    if dpkg-query -W "$name" >/dev/null 2>&1; then dpkg -P "$name" >/dev/null 2>&1; fi
  done
}

exec 9>/tmp/karvel-debian-packages.lock
flock -w 300 9 || { echo "FAIL: another run holds the package lock"; rm -rf "$work"; exit 1; }
trap 'remove_all; rm -rf "$work"' EXIT
remove_all

if ! make -s -C "$src" package PACKAGE_DIR="$work/debs" >"$work/package.log" 2>&1; then
  fail "make package failed"; tail -n 30 "$work/package.log"; exit 1
fi

debs=()
for entry in "${expected[@]}"; do
  IFS='|' read -r name arch depends <<<"$entry"
  before=$failures
  deb=$(ls "$work/debs/${name}_"*".deb" 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then fail "no package $name"; continue; fi
  debs+=("$deb")
  got_arch=$(dpkg-deb -f "$deb" Architecture)
  got_depends=$(dpkg-deb -f "$deb" Depends)
  [ "$got_arch" = "$arch" ] || fail "$name: Architecture $got_arch, not $arch"
  [[ $got_depends == *"$depends"* ]] || fail "$name: Depends '$got_depends' lacks '$depends'"
  # The listing is read whole: grep -q on the pipe would end dpkg-deb early.
  contents=$(dpkg-deb -c "$deb")
  grep -q " ./usr/share/doc/$name/copyright\$" <<<"$contents" ||
    fail "$name has no usr/share/doc/$name/copyright"
  [ "$failures" = "$before" ] && echo "ok   $(basename "$deb"): $got_arch, Depends: $got_depends"
done
[ $status -eq 0 ] || exit 1

if ! dpkg -i "${debs[@]}" >"$work/dpkg-i.log" 2>&1; then
  fail "dpkg -i failed"; cat "$work/dpkg-i.log"; exit 1
fi
for name in "${names[@]}"; do installed "$name" || fail "$name is not installed after dpkg -i"; done
echo "ok   dpkg -i of ${#debs[@]} packages"

cd "$work" || exit 1
# The probe, the programs and the manual pages, from the system's paths.
probe=$(/usr/bin/ddprobe)
[[ $probe == 'Halvine Data Directory test'* ]] || fail "/usr/bin/ddprobe does not run: $probe"
/usr/bin/graphsketch >/dev/null || fail "/usr/bin/graphsketch does not run"
for page in ddprobe graphdrill graphsketch libratewall; do
  man -w "$page" >/dev/null 2>&1 || fail "man $page finds no page"
done
# A C host through pkg-config's i386 directory, no run path needed.
export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig
# shellcheck disable=SC2046
if gcc -m32 -o dictionary_host "$src/examples/dictionary_host.c" $(pkg-config --cflags --libs halvinedd) &&
   ./dictionary_host | diff -u "$src/examples/dictionary_host.expected" -; then
  echo "ok   a host built with pkg-config against the packages runs"
else
  fail "a host built with pkg-config against the packages does not build or run"
fi
unset PKG_CONFIG_LIBDIR
# The CMake host project with /usr as its prefix: find_package looks there
# anyway, pkg_check_modules adds lib/i386-linux-gnu/pkgconfig for it (the
# pkg-config program itself knows only the x86-64 directories).
if CFLAGS=-m32 CXXFLAGS=-m32 cmake -S "$src/examples/cmake" -B hosts -DCMAKE_PREFIX_PATH=/usr \
     >configure.log 2>&1 &&
   cmake --build hosts >build.log 2>&1; then
  ./hosts/dictionary_host_objects | diff -u "$src/examples/dictionary_host.expected" - &&
    ./hosts/pathgraph_host | tail -n +2 | diff -u "$src/examples/pathgraph_host.expected" - &&
    ctest --test-dir hosts >ctest.log 2>&1 &&
    echo "ok   examples/cmake builds and runs against the packages" ||
    fail "examples/cmake against the packages: a host's output differs"
else
  fail "examples/cmake does not build against the packages"; tail -n 20 configure.log build.log
fi

if dpkg -r "${names[@]}" >dpkg-r.log 2>&1; then
  for name in "${names[@]}"; do installed "$name" && fail "$name is still installed after dpkg -r"; done
  for file in /usr/bin/ddprobe /usr/include/halvinedd.h /usr/lib/i386-linux-gnu/libhalvinedd.so.1 \
              /usr/lib/i386-linux-gnu/pathgraph.o /usr/lib/libratewall.so /usr/bin/graphdrill; do
    [ -e "$file" ] && fail "$file is left after dpkg -r"
  done
  echo "ok   dpkg -r removes the packages and their files"
else
  fail "dpkg -r failed"; cat dpkg-r.log
fi

[ $status -eq 0 ] && echo "the packages build, install, serve a host and remove cleanly"
exit $status
