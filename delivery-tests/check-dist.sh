#!/usr/bin/env bash
# Checks a staged tree against the deliverables table: every file is there,
# has the architecture and ELF type it is delivered as, and the shared
# library names resolve. A component whose folder is not in the source tree
# yet is skipped.
#   check-dist.sh <staged prefix> <source tree>
set -uo pipefail
dist=$1 src=$2
status=0

fail() { echo "FAIL: $*"; status=1; }

# check <component> <path under prefix> <ELF class> <machine> <ELF type>
check() {
  local component=$1 path=$2 class=$3 machine=$4 type=$5
  [ -f "$src/$component/CMakeLists.txt" ] || return 0
  local file="$dist/$path"
  if [ ! -e "$file" ]; then fail "$path is missing"; return; fi
  local header
  header=$(readelf -h "$file" 2>&1) || { fail "$path is not an ELF file"; return; }
  grep -qE "Class:[[:space:]]+$class\$" <<<"$header" || fail "$path is not $class"
  grep -qE "Machine:[[:space:]]+$machine" <<<"$header" || fail "$path is not for $machine"
  grep -qE "Type:[[:space:]]+$type" <<<"$header" || fail "$path is not of type $type"
  echo "ok   $path"
}

i386='Intel 80386' x64='Advanced Micro Devices X86-64'
check dictionary    bin/ddprobe                              ELF32 "$i386" 'DYN|EXEC'
check dictionary    lib/i386-linux-gnu/libhalvinedd.so                    ELF32 "$i386" DYN
for module in dd_data_dictionary dd_hash_functions dd_hashtable_size dd_lib_info; do
  check dictionary  lib/i386-linux-gnu/halvinedd/$module.o                ELF32 "$i386" REL
done
check pathgraph     lib/i386-linux-gnu/pathgraph.o                        ELF32 "$i386" REL
check ratewall      lib/x86_64-linux-gnu/libratewall.so                   ELF64 "$x64"  DYN
check ratewall      bin/ratewall                             ELF64 "$x64"  'DYN|EXEC'
check graphprograms bin/graphdrill                           ELF64 "$x64"  'DYN|EXEC'
check graphprograms bin/graphsketch                          ELF64 "$x64"  'DYN|EXEC'

# The development name of the dictionary is a link to the file its SONAME names.
if [ -f "$src/dictionary/CMakeLists.txt" ]; then
  link="$dist/lib/i386-linux-gnu/libhalvinedd.so"
  if [ ! -L "$link" ]; then
    fail "lib/i386-linux-gnu/libhalvinedd.so is not a symbolic link"
  else
    soname=$(readelf -d "$link" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ -n "$soname" ] && [ -e "$dist/lib/i386-linux-gnu/$soname" ] ||
      fail "SONAME '$soname' of libhalvinedd.so has no file in lib/i386-linux-gnu/"
  fi
  # The probe finds its library from wherever it is started.
  (cd / && "$dist/bin/ddprobe" >/dev/null) || fail "bin/ddprobe does not start from /"
fi

# The rate limiter's command finds the library beside it, from anywhere.
if [ -f "$src/ratewall/CMakeLists.txt" ]; then
  (cd / && "$dist/bin/ratewall" -- true) || fail "bin/ratewall -- true fails from /"
fi

# Each library directory holds its own architecture only, and nothing lies
# in lib/ itself.
while IFS= read -r -d '' f; do
  class=$(readelf -h "$f" 2>/dev/null | sed -n 's/.*Class:[[:space:]]*//p')
  case ${f#$dist/}:$class in
    lib/i386-linux-gnu/*:ELF64) fail "${f#$dist/} is 64-bit inside lib/i386-linux-gnu/" ;;
    lib/x86_64-linux-gnu/*:ELF32) fail "${f#$dist/} is 32-bit inside lib/x86_64-linux-gnu/" ;;
    lib/i386-linux-gnu/* | lib/x86_64-linux-gnu/*) ;;
    *) fail "${f#$dist/} lies outside the multiarch directories" ;;
  esac
done < <(find "$dist/lib" \( -type f -o -type l \) -print0 2>/dev/null)

# The x86-64 pkg-config files are where pkg-config looks for them.
if [ -f "$src/ratewall/CMakeLists.txt" ]; then
  PKG_CONFIG_SYSROOT_DIR= PKG_CONFIG_LIBDIR=$dist/lib/x86_64-linux-gnu/pkgconfig \
    pkg-config --exists ratewall || fail "ratewall.pc is not in lib/x86_64-linux-gnu/pkgconfig/"
fi

[ $status -eq 0 ] && echo "staged tree matches the deliverables table"
exit $status
