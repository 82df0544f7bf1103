#!/usr/bin/env bash
# The staged programs that take no arguments answer --help and --version
# (status 0, the usage or `<name> (karvel components) <version>` on standard
# output, nothing on standard error), and run as without arguments when
# given any other argument.
#   check-program-options.sh <staged prefix> <project version>
set -uo pipefail
dist=$(realpath "$1")
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# program|what it prints first when it runs
programs=(
  "ddprobe|Halvine Data Directory test by vexmoor 28.02.2012"
  "graphsketch|boost BGL learning programm 30.12.2011"
  "graphdrill|"
)
for entry in "${programs[@]}"; do
  IFS='|' read -r name first <<<"$entry"
  program=$dist/bin/$name
  for option in --help --version; do
    "$program" "$option" >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc -eq 0 ] || fail "$name $option: exit status $rc"
    [ -s "$work/err" ] && fail "$name $option writes on standard error: $(head -n 2 "$work/err")"
    case $option in
      --help)
        grep -q "^Usage: $name \[--help | --version\]" "$work/out" ||
          fail "$name --help: no usage line: $(head -n 1 "$work/out")" ;;
      --version)
        [ "$(cat "$work/out")" = "$name (karvel components) $version" ] ||
          fail "$name --version: '$(head -c 200 "$work/out")'" ;;
    esac
  done
  # Another argument changes nothing: the same output as without one, but
  # for the addresses some lines print, which differ from run to run.
  "$program" >"$work/plain" 2>"$work/plain.err"
  plain_rc=$?
  "$program" --no-such-option extra >"$work/other" 2>"$work/other.err"
  other_rc=$?
  [ $plain_rc -eq $other_rc ] || fail "$name --no-such-option: status $other_rc, $plain_rc without"
  if [ -n "$first" ]; then
    [ "$(head -n 1 "$work/other")" = "$first" ] || fail "$name --no-such-option: '$(head -n 1 "$work/other")'"
  else
    for f in plain plain.err other other.err; do
      sed -E 's/0x[0-9a-f]+/ADDRESS/g' "$work/$f" >"$work/$f.n"
    done
    cmp -s "$work/plain.n" "$work/other.n" && cmp -s "$work/plain.err.n" "$work/other.err.n" ||
      fail "$name --no-such-option: the output differs from a run without arguments"
  fi
  # Output that cannot be written is not a success.
  if [ -w /dev/full ]; then
    "$program" --version >/dev/full 2>/dev/null && fail "$name --version >/dev/full: exit status 0"
  fi
done
[ $status -eq 0 ] && echo "ok   ddprobe, graphsketch and graphdrill answer --help and --version, and ignore other arguments"
exit $status
