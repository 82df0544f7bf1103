#!/usr/bin/env bash
# Runs lintian (Debian's package checker, default profile) on every .deb of a
# directory and fails on any error or warning it reports; tags that carry an
# override in the package are not reported. The pedantic and informational
# tags are printed for reading, and do not fail. Exit 77 when lintian is not
# installed.
#   check-lintian.sh <directory of .deb files>
set -uo pipefail
dir=$1
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
shopt -s nullglob
debs=("$dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "FAIL: no .deb in $dir"; exit 1; }

# As root lintian says so on every run; the packages are only read.
report=$(lintian --info --pedantic --tag-display-limit 0 "${debs[@]}" 2>&1 |
         grep -v 'running with root privileges is not recommended')
bad=$(grep -E '^[EW]: ' <<<"$report")
if [ -n "$bad" ]; then
  echo "FAIL: lintian reports errors or warnings on the packages:"
  sed 's/^/  /' <<<"$bad"
  exit 1
fi
others=$(grep -E '^[IPX]: ' <<<"$report")
echo "ok   lintian: no error and no warning on ${#debs[@]} packages"
[ -z "$others" ] || sed 's/^/     /' <<<"$others"
exit 0
