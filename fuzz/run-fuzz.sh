#!/usr/bin/env bash
# Runs every fuzz target of the named build trees for SECONDS each, one
# after another, and prints one line per target. FUZZ_TARGETS="a b" limits
# the run to those targets. Inputs that reach new code are kept in
# build/<tree>/corpus/<target> between runs; findings go to
# build/<tree>/findings/<target>. Exits non-zero if any target had one.
#   run-fuzz.sh SECONDS TREE...
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: run-fuzz.sh SECONDS TREE...}
shift
failed=()
ran=0
for tree in "$@"; do
  for binary in build/"$tree"/fuzz/fuzz_*; do
    [ -x "$binary" ] || continue
    name=${binary##*/fuzz_}
    if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $name "* ]]; then
      continue
    fi
    ran=$((ran + 1))
    echo "=== fuzz $tree/$name for ${seconds} s"
    if ! bash fuzz/run-target.sh "$binary" "$seconds" "fuzz/corpus/$name" \
         "build/$tree/corpus/$name" "build/$tree/findings/$name"; then
      failed+=("$tree/$name")
    fi
  done
done

if [ "$ran" = 0 ]; then
  echo "fuzz: no target ran (build the fuzz trees first; FUZZ_TARGETS=${FUZZ_TARGETS:-})" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: $ran targets ran ${seconds} s each without a finding"
