#!/usr/bin/env bash
# Installs both build trees into a scratch prefix with `make install`, builds
# examples/cmake against it with only CMAKE_PREFIX_PATH set (CMake packages
# and pkg-config from CMake), runs what it built from /, checks that a
# version the packages do not have is refused, then `make uninstall` and
# requires the prefix to hold what it held before the install.
#   check-install.sh <source tree>
set -uo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
prefix=$work/prefix
mkdir -p "$prefix/share/doc"
echo "not ours" >"$prefix/share/doc/keep.txt"

if ! make -s -C "$src" install PREFIX="$prefix" >"$work/install.log" 2>&1; then
  fail "make install PREFIX=$prefix failed"; tail -n 20 "$work/install.log"; exit 1
fi
echo "ok   make install PREFIX=<scratch> ($(find "$prefix" -type f | wc -l) files)"

# Only the prefix: no PKG_CONFIG_PATH, no hints.
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
build=$work/examples-cmake
if CFLAGS=-m32 CXXFLAGS=-m32 cmake -S "$src/examples/cmake" -B "$build" \
     -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 &&
   cmake --build "$build" >"$work/build.log" 2>&1; then
  echo "ok   examples/cmake configures and builds with only CMAKE_PREFIX_PATH"
  grep -E 'ratewall_PRELOAD' "$work/configure.log"
  for host in dictionary_host dictionary_host_objects dictionary_host_pkgconfig; do
    if (cd / && "$build/$host") >"$work/$host.out" 2>&1 &&
       diff -u "$src/examples/dictionary_host.expected" "$work/$host.out"; then
      echo "ok   $host"
    else
      fail "$host output differs"; head -n 3 "$work/$host.out"
    fi
  done
  grep -q 'NEEDED.*libhalvinedd' <<<"$(readelf -d "$build/dictionary_host_objects")" &&
    fail "dictionary_host_objects needs the shared library"
  if (cd / && "$build/pathgraph_host") >"$work/path.out" 2>&1 &&
     tail -n +2 "$work/path.out" | diff -u "$src/examples/pathgraph_host.expected" -; then
    echo "ok   pathgraph_host"
  else
    fail "pathgraph_host output differs"; head -n 3 "$work/path.out"
  fi
  grep -q 'Class:.*ELF32' <<<"$(readelf -h "$build/pathgraph_host")" || fail "pathgraph_host is not i386"
  if "$build/versions" >"$work/versions.out" 2>&1; then
    sed 's/^/     /' "$work/versions.out"
  else
    fail "versions does not run"; cat "$work/versions.out"
  fi
  ctest --test-dir "$build" --output-on-failure >"$work/ctest.log" 2>&1 &&
    echo "ok   a program runs with ratewall_PRELOAD preloaded" ||
    { fail "the example's preload test fails"; cat "$work/ctest.log"; }
else
  fail "examples/cmake does not configure or build against the install"
  tail -n 25 "$work/configure.log" "$work/build.log" 2>/dev/null
fi

# A version newer than the install is refused; an x86-64 project does not
# take the i386 packages.
mkdir -p "$work/too-new"
cat >"$work/too-new/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(too_new C)
find_package(${WANT} ${WANT_VERSION} REQUIRED)
CM
for want in "halvinedd 2.0 -m32" "pathgraph 2.0 -m32" "ratewall 2.0 -m32" "halvinedd 1.0 -m64" "pathgraph 1.0 -m64"; do
  read -r name version flags <<<"$want"
  if CFLAGS=$flags cmake -S "$work/too-new" -B "$work/too-new/b-$name-$version$flags" \
       -DCMAKE_PREFIX_PATH="$prefix" -DWANT="$name" -DWANT_VERSION="$version" >/dev/null 2>&1; then
    fail "find_package($name $version) succeeds in a $flags project"
  else
    echo "ok   find_package($name $version) is refused in a $flags project"
  fi
done

if make -s -C "$src" uninstall PREFIX="$prefix" >"$work/uninstall.log" 2>&1; then
  left=$(cd "$prefix" && find . -mindepth 1 | sort | paste -sd ' ')
  if [ "$left" = "./share ./share/doc ./share/doc/keep.txt" ]; then
    echo "ok   make uninstall PREFIX=<scratch> removes the install and keeps what was there"
  else
    fail "after make uninstall the prefix holds: $left"
  fi
else
  fail "make uninstall PREFIX=$prefix failed"; tail -n 20 "$work/uninstall.log"
fi

[ $status -eq 0 ] && echo "the install is found by CMake and pkg-config and uninstalls cleanly"
exit $status
