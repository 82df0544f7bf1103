#!/usr/bin/env bash
# Checks that the paths the staged tree hands out survive being used from
# elsewhere: pkg-config variables found through a relative search path are
# absolute, a child that changes directory still preloads the rate limiter,
# example hosts built with a relative PREFIX start from any directory, and
# what ratewall.pc gives a host to link with lets it run.
#   check-paths.sh <source tree> <staged prefix>
set -uo pipefail
src=$(realpath "$1") dist=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
failures=0
fail() { echo "FAIL: $*"; status=1; failures=$((failures + 1)); }
cd "$src" || exit 1
rel_dist=$(realpath --relative-to="$src" "$dist")

# Every .pc file, found through a relative directory, names absolute places.
while IFS= read -r pc; do
  dir=$(dirname "$pc") name=$(basename "$pc" .pc)
  rel=$(realpath --relative-to="$src" "$dir") before=$failures
  for var in prefix libdir includedir; do
    value=$(PKG_CONFIG_LIBDIR=$rel pkg-config --variable=$var "$name")
    case $value in
      /*) [ -d "$value" ] || fail "$name.pc: $var=$value does not exist" ;;
      *) fail "$name.pc: $var=$value is not absolute" ;;
    esac
  done
  [ $failures = "$before" ] && echo "ok   ${pc#"$dist"/}: absolute prefix, libdir, includedir"
done < <(find "$dist" -name '*.pc')

# The preload path, as the README gives it, reaches a child that changes
# directory before it starts a program.
preload=$(PKG_CONFIG_PATH=$rel_dist/lib/x86_64-linux-gnu/pkgconfig pkg-config --variable=preload ratewall)
if [ -z "$preload" ]; then
  fail "ratewall.pc has no preload variable"
else
  out=$(LD_PRELOAD=$preload KARVEL_BPS=0 sh -c 'cd / && exec /bin/echo reached' 2>"$work/preload.err")
  if [ "$out" = reached ] && ! grep -q 'cannot be preloaded' "$work/preload.err"; then
    echo "ok   preload=$preload works after a change of directory"
  else
    fail "preload=$preload: $(grep -m1 'cannot be preloaded' "$work/preload.err")"
  fi
fi

# A host that looks at the limiter's table the way ratewall.h tells it to
# (through dlsym, so that it also runs without the library), built with what
# ratewall.pc hands out and with every named library kept, starts from / both
# on its own and with the library preloaded.
cat >"$work/ratewall_user.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <ratewall.h>
int main(void) {
  trackedsocket *(*byfd)(int) = (trackedsocket *(*)(int))dlsym(RTLD_DEFAULT, "trackedsocket_byfd");
  puts(byfd != NULL && byfd(0) != NULL ? "preloaded" : "on its own");
  return 0;
}
C
# shellcheck disable=SC2046
if gcc -o "$work/ratewall_user" "$work/ratewall_user.c" -Wl,--no-as-needed \
     $(PKG_CONFIG_PATH=$rel_dist/lib/x86_64-linux-gnu/pkgconfig pkg-config --cflags --libs ratewall) -ldl \
     2>"$work/ratewall_user.log"; then
  plain=$(cd / && "$work/ratewall_user" 2>&1)
  preloaded=$(cd / && LD_PRELOAD=$preload "$work/ratewall_user" 2>/dev/null)
  if [ "$plain" = "on its own" ] && [ "$preloaded" = preloaded ]; then
    echo "ok   a host built with pkg-config --cflags --libs ratewall runs on its own and preloaded"
  else
    fail "a host built with pkg-config --cflags --libs ratewall: on its own '$plain', preloaded '$preloaded'"
  fi
else
  fail "a host does not build with pkg-config --cflags --libs ratewall"; cat "$work/ratewall_user.log"
fi

# The example hosts, built the way examples/Makefile documents it (a PREFIX
# relative to examples/), start from / and carry a run path that does not
# depend on the directory they were started from.
if make -s -C examples PREFIX="../$rel_dist" OUT="$work/examples" >"$work/examples.log" 2>&1; then
  for host in dictionary_host pathgraph_host; do
    runpath=$(readelf -d "$work/examples/$host" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    IFS=: read -ra entries <<<"$runpath"
    for entry in "${entries[@]}"; do
      case $entry in
        /* | '$ORIGIN'*) ;;
        *) fail "$host: RUNPATH entry '$entry' is relative to the working directory" ;;
      esac
    done
    if (cd / && "$work/examples/$host") >"$work/$host.out" 2>&1; then
      echo "ok   examples/$host built with PREFIX=../$rel_dist starts from / (RUNPATH '$runpath')"
    else
      fail "examples/$host does not start from /: $(head -n 2 "$work/$host.out")"
    fi
  done
else
  fail "the examples do not build with PREFIX=../$rel_dist"; cat "$work/examples.log"
fi

[ $status -eq 0 ] && echo "the paths of the staged tree work from any directory"
exit $status
