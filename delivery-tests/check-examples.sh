#!/usr/bin/env bash
# Builds the example hosts the way a user would, against the staged dist/ and
# against a fresh install into a temporary prefix, runs them and compares
# their output with the expected files beside them.
#   check-examples.sh <source tree> <staged prefix> <i386 build tree> <x86_64 build tree>
set -uo pipefail
src=$1 dist=$2 build32=$3 build64=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# run_examples <prefix> <label>
run_examples() {
  local prefix=$1 label=$2 out=$work/$2
  if ! make -s -C "$src/examples" PREFIX="$prefix" OUT="$out" >"$work/$label-build.log" 2>&1; then
    fail "$label: the examples do not build"; cat "$work/$label-build.log"; return
  fi
  # The library is found through the run path that pkg-config handed out,
  # not through any setting of this shell.
  if "$out/dictionary_host" >"$work/$label-dict.txt" 2>&1 &&
     diff -u "$src/examples/dictionary_host.expected" "$work/$label-dict.txt"; then
    echo "ok   $label: dictionary_host"
  else
    fail "$label: dictionary_host output differs"
  fi
  if "$out/pathgraph_host" >"$work/$label-path.txt" 2>&1 &&
     head -n 1 "$work/$label-path.txt" | grep -qE '^pathgraph: graph=-?[0-9]+$' &&
     tail -n +2 "$work/$label-path.txt" | diff -u "$src/examples/pathgraph_host.expected" -; then
    echo "ok   $label: pathgraph_host"
  else
    fail "$label: pathgraph_host output differs"; cat "$work/$label-path.txt"
  fi
  local libdir
  libdir=$(PKG_CONFIG_LIBDIR="$prefix/lib/i386-linux-gnu/pkgconfig" pkg-config --variable=libdir halvinedd)
  [ "$(realpath "$libdir")" = "$(realpath "$prefix/lib/i386-linux-gnu")" ] ||
    fail "$label: halvinedd.pc names libdir $libdir"
}

run_examples "$dist" staged

prefix=$work/prefix
for tree in "$build32" "$build64"; do
  cmake --install "$tree" --prefix "$prefix" >/dev/null || fail "install of $tree failed"
done
run_examples "$prefix" "installed"

[ $status -eq 0 ] && echo "examples build and run against both installs"
exit $status
