#!/usr/bin/env bash
# Runs lintian (Debian's package checker, default profile) on every .deb of a
# directory and fails on any error or warning it reports; tags that carry an
# override in the package are not reported, but an override that matches
# nothing fails, and so does a hardening tag even where overridden. The pedantic and informational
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
# An override that no longer matches hides nothing and goes.
stale=$(grep -E '(unused|mismatched)-override' <<<"$report")
if [ -n "$stale" ]; then
  echo "FAIL: lintian overrides that match nothing:"
  sed 's/^/  /' <<<"$stale"
  exit 1
fi
# No override may hide a hardening flag that the build can give: every
# file is built with the hardening flags (the rate limiter's entry points
# alone without fortification, which does not cost the library the tag).
hardening=$(lintian --no-override --display-info --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -E '^[EWI]: .*hardening-')
if [ -n "$hardening" ]; then
  echo "FAIL: lintian finds hardening missing, overrides aside:"
  sed 's/^/  /' <<<"$hardening"
  exit 1
fi
others=$(grep -E '^[IPX]: ' <<<"$report")
echo "ok   lintian: no error and no warning on ${#debs[@]} packages"
[ -z "$others" ] || sed 's/^/     /' <<<"$others"
exit 0
