#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds a C host against
# the staged header, object and pkg-config file with gcc, and a C++ one with
# g++, runs both and compares their output with the expected text.
#   check_staged_host.sh <build tree> <tests source dir> <scratch dir>
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/dist" >/dev/null

export PKG_CONFIG_LIBDIR="$work/dist/lib/i386-linux-gnu/pkgconfig"
flags=$(pkg-config --cflags --libs pathgraph)
echo "pkg-config: $flags"
[ -f "$work/dist/lib/i386-linux-gnu/pathgraph.o" ] && [ -f "$work/dist/include/pathgraph.h" ]

# shellcheck disable=SC2086
gcc -m32 -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/host_c" "$src/host/staged_host.c" $flags
# shellcheck disable=SC2086
g++ -m32 -std=c++17 -Wall -Wextra -Werror -o "$work/host_cpp" -x c++ "$src/host/staged_host.c" -x none $flags

for host in host_c host_cpp; do
  "$work/$host" >"$work/$host.out"
  head -n 1 "$work/$host.out" | grep -qE '^pathgraph: graph=-?[0-9]+$'
  tail -n +2 "$work/$host.out" | diff -u "$src/host/staged_host.expected" -
  echo "ok   $host"
done
