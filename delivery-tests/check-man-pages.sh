#!/usr/bin/env bash
# The manual pages are staged under share/man, compressed as Debian has
# them, and format without a warning through man -l; each names what its
# reader comes for.
#   check-man-pages.sh <staged prefix>
set -uo pipefail
dist=$(realpath "$1")
status=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT
failures=0
fail() { echo "FAIL: $*"; status=1; failures=$((failures + 1)); }

# page, then words its text must hold
pages=(
  "man1/ddprobe.1.gz|--help|--version|libhalvinedd.so.1|dict:"
  "man1/graphdrill.1.gz|narration|255|standard output|--help|--version"
  "man1/graphsketch.1.gz|four|Always 0|--help|--version"
  "man7/libratewall.7.gz|KARVEL_BPS|LD_PRELOAD|accept|EAGAIN|4095|trace"
  "man1/ratewall.1.gz|--stats|nothing was limited|128+N|LD_PRELOAD|1.5m|statically linked|WHAT CANNOT BE LIMITED|SIGQUIT"
)
for entry in "${pages[@]}"; do
  IFS='|' read -ra words <<<"$entry"
  before=$failures
  page=$dist/share/man/${words[0]}
  if [ ! -f "$page" ]; then fail "share/man/${words[0]} is missing"; continue; fi
  if ! text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$err" | col -b); then
    fail "man -l share/man/${words[0]} fails"
  fi
  if [ -s "$err" ]; then
    fail "man -l share/man/${words[0]} warns: $(head -n 3 "$err")"
  fi
  for word in "${words[@]:1}"; do
    grep -qF -- "$word" <<<"$text" || fail "share/man/${words[0]} does not mention '$word'"
  done
  [ "$failures" = "$before" ] && echo "ok   share/man/${words[0]} ($(wc -l <<<"$text") lines)"
done
[ $status -eq 0 ] && echo "the manual pages format cleanly"
exit $status
