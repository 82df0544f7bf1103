#!/usr/bin/env bash
# Runs one fuzz target for a time budget on its seed corpus plus fresh input.
#   run-target.sh [--fresh] BINARY SECONDS SEED_DIR WORK_DIR FINDINGS_DIR
# New inputs that reach new code go to WORK_DIR (the seed corpus in the tree
# is only read); crash and mismatch inputs are written to FINDINGS_DIR.
# --fresh empties WORK_DIR first, so the run starts from the seeds alone.
# Exits non-zero when the target reported a finding.
set -euo pipefail

fresh=0
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
if [ $# -ne 5 ]; then
  echo "usage: $0 [--fresh] BINARY SECONDS SEED_DIR WORK_DIR FINDINGS_DIR" >&2
  exit 2
fi
binary=$1 seconds=$2 seeds=$3 work=$4 findings=$5

[ "$fresh" = 1 ] && rm -rf "$work"
mkdir -p "$work" "$findings" "$seeds"

# One input may take at most 10 s, and memory stays bounded; a finding
# ends the run. Reports name source lines when the symbolizer is there.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
status=0
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$work" "$seeds" 2>&1 | tail -n 60 || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz: $(basename "$binary") stopped on a finding; its input is in $findings:" >&2
  ls -1t "$findings" | head -n 3 >&2
  echo "fuzz: replay one with: $binary $findings/<file>" >&2
  exit 1
fi
echo "fuzz: $(basename "$binary"): no finding in ${seconds} s"
