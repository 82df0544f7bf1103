#!/usr/bin/env bash
# One version everywhere: the project version of the root CMakeLists.txt is
# what each installed public header states in its version macros, what each
# pkg-config file reports, what the shared libraries' names carry, and what
# dd_library_version() reports (major * 100 + minor).
#   check-versions.sh <source tree> <staged prefix>
set -uo pipefail
src=$(realpath "$1") dist=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
failures=0
fail() { echo "FAIL: $*"; status=1; failures=$((failures + 1)); }

version=$(sed -nE 's/^project\([a-z_]+ VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "FAIL: no project version in CMakeLists.txt"; exit 1; }
IFS=. read -r major minor patch <<<"$version"
echo "project version $version"
libdir32=lib/i386-linux-gnu

# check_header <header> <macro prefix> <pc file>
check_header() {
  local header=$1 macro=$2 pc=$3 defs before=$failures
  if ! defs=$(gcc -E -dM -I"$dist/include" -include "$header" - </dev/null 2>&1); then
    fail "$header does not compile: $defs"; return
  fi
  value() { sed -nE "s/^#define ${macro}_$1 (.*)$/\1/p" <<<"$defs"; }
  local got="$(value VERSION_MAJOR).$(value VERSION_MINOR).$(value VERSION_PATCH)"
  [ "$got" = "$version" ] || fail "$header: version macros give '$got'"
  local number
  number=$(printf '#include <%s>\n%s_VERSION_NUMBER\n' "$header" "$macro" |
           gcc -E -P -I"$dist/include" - | tail -n 1)
  [[ $number =~ ^[0-9()*+\ ]+$ ]] && [ "$((number))" = "$((major * 10000 + minor * 100 + patch))" ] ||
    fail "$header: ${macro}_VERSION_NUMBER is '$number'"
  [ "$(value VERSION_STRING)" = "\"$version\"" ] ||
    fail "$header: ${macro}_VERSION_STRING is '$(value VERSION_STRING)'"
  local pcversion
  pcversion=$(pkg-config --modversion "$pc" 2>&1)
  [ "$pcversion" = "$version" ] || fail "$(basename "$pc"): Version is '$pcversion'"
  [ "$failures" = "$before" ] && echo "ok   $header and $(basename "$pc"): $version"
}
check_header halvinedd.h HALVINEDD "$dist/$libdir32/pkgconfig/halvinedd.pc"
check_header pathgraph.h PATHGRAPH "$dist/$libdir32/pkgconfig/pathgraph.pc"
check_header ratewall.h RATEWALL "$dist/lib/x86_64-linux-gnu/pkgconfig/ratewall.pc"

# The shared libraries: the SONAME carries the major version, the real file
# the whole version.
for lib in "$libdir32/libhalvinedd.so" lib/x86_64-linux-gnu/libratewall.so; do
  soname=$(readelf -d "$dist/$lib" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  real=$(basename "$(readlink -f "$dist/$lib")")
  if [ "$soname" = "$(basename "$lib").$major" ] && [ "$real" = "$(basename "$lib").$version" ]; then
    echo "ok   $lib: SONAME $soname, file $real"
  else
    fail "$lib: SONAME '$soname', file '$real'"
  fi
done

# The manual pages state it in their title line.
before=$failures
pages=0
while IFS= read -r -d '' page; do
  pages=$((pages + 1))
  th=$(gzip -dc "$page" | grep -m1 '^\.TH')
  [[ $th == *"karvel components $version"'"'* ]] || fail "${page#"$dist"/}: '$th' does not state $version"
done < <(find "$dist/share/man" -name '*.gz' -print0)
[ "$pages" -gt 0 ] || fail "no manual page under share/man"
[ "$failures" = "$before" ] && echo "ok   $pages manual pages state version $version"

# The run-time number of the dictionary library follows the same version.
cat >"$work/v.c" <<'C'
#include <stdio.h>
#include <halvinedd.h>
int main(void) { printf("%d\n", dd_library_version()); return 0; }
C
if gcc -m32 -I"$dist/include" -o "$work/v" "$work/v.c" -L"$dist/$libdir32" -Wl,-rpath,"$dist/$libdir32" \
     -lhalvinedd 2>"$work/v.log"; then
  got=$("$work/v")
  [ "$got" = "$((major * 100 + minor))" ] && echo "ok   dd_library_version() = $got" ||
    fail "dd_library_version() = $got for version $version"
else
  fail "a host of dd_library_version does not build"; cat "$work/v.log"
fi

[ $status -eq 0 ] && echo "headers, pkg-config files and library names carry version $version"
exit $status
