#!/usr/bin/env bash
# The tour: runs every staged deliverable as its user would and prints a short
# report. Full outputs (graph narration, rate-limiter trace, server log) go to
# log files under build/demo/, named in the report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD dist=$PWD/dist logs=$PWD/build/demo
rm -rf "$logs" && mkdir -p "$logs"

section() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }
# note REGEX TEXT: marks the lines matching REGEX with the demo's remark TEXT.
note() { sed -E "/$1/s/\$/    <- $2/"; }

section "1. ddprobe (i386) loads libhalvinedd and creates a dictionary"
(cd / && "$dist/bin/ddprobe") | note '^dict: ' 'the address of the new dictionary, in hex' | indent

section "2. a C host linked through pkg-config against dist/lib/i386-linux-gnu"
make -s -C examples PREFIX="$dist" OUT="$logs/examples" >"$logs/examples-build.log" 2>&1 ||
  { cat "$logs/examples-build.log"; exit 1; }
"$logs/examples/dictionary_host" | indent

section "3. a C++ host linked with dist/lib/i386-linux-gnu/pathgraph.o"
"$logs/examples/pathgraph_host" | note '^pathgraph: graph=' 'the address of the new handle, in decimal' | indent

section "4. the graph exercise programs (x86-64)"
printf '   graphsketch: exit status %d, banner: %s\n' "$("$dist/bin/graphsketch" >"$logs/graphsketch.out"; echo $?)" \
  "$(cat "$logs/graphsketch.out")"
set +e
"$dist/bin/graphdrill" >"$logs/graphdrill.out" 2>"$logs/graphdrill.err"
drill_status=$?
set -e
# The run ends with the pass line (only when every check passed) and
# "wuhooooo" without a newline.
printf '   graphdrill: exit status %d, verdict: %s\n' "$drill_status" \
  "$(tail -n 2 "$logs/graphdrill.out" | grep -v '^[(0-9]' | paste -sd ' ')"
printf '   narration: %s (%d lines), dumps: %s (%d lines)\n' \
  "$logs/graphdrill.err" "$(wc -l <"$logs/graphdrill.err")" \
  "$logs/graphdrill.out" "$(wc -l <"$logs/graphdrill.out")"

section "5. the rate limiter preloaded into curl, downloading from 127.0.0.1"
bash "$root/scripts/demo-ratewall.sh" "$dist/bin/ratewall" "$dist/lib/x86_64-linux-gnu/libratewall.so" "$logs" | indent

printf '\nAll logs are in %s\n' "$logs"
