#!/usr/bin/env bash
# The doc test itself: on a page of blocks that go wrong
# (fixtures/doc-blocks.md), it fails the block that fails, ends the server
# that block left running, fails the block that writes into the repository
# root, and passes the block that writes into scratch/.
#   check-doc-checker.sh <repository root>
set -uo pipefail
root=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
page=$here/fixtures/doc-blocks.md
status=0
fail() { echo "FAIL: $*"; status=1; }

out=$(bash "$here/check-doc-commands.sh" "$root" "$page" 2>&1)
rc=$?
rel=${page#"$root"/}
line_of() { grep -n '^```sh' "$page" | sed -n "${1}p" | cut -d: -f1; }
[ $rc -ne 0 ] || fail "the checker passed a page of failing blocks"
grep -q "FAIL: $rel:$(line_of 1): the sh block fails" <<<"$out" ||
  fail "the failing block was not reported"
grep -q "FAIL: $rel:$(line_of 2): the sh block leaves files in the repository root.*leftover-output.txt" <<<"$out" ||
  fail "the block writing into the repository root was not reported"
grep -q "^ok   $rel:$(line_of 3)\$" <<<"$out" || fail "the block writing into scratch/ did not pass"
# The server of the failing block ended with it (its command line is
# unique to the fixture).
left=$(pgrep -f 'sleep 317.25' || true)
[ -z "$left" ] || fail "the failing block's server is still running: PID $left"
[ $status -eq 0 ] && echo "ok   the doc test fails what goes wrong and leaves no process behind" ||
  sed 's/^/    /' <<<"$out"
exit $status
