#!/usr/bin/env bash
# Runs the CTest suite of every build tree named on the command line, all of
# them even when one fails, then prints one summary line and fails if any did.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
for preset in "$@"; do
  echo "=== ctest --preset $preset"
  if ! ctest --preset "$preset"; then
    failed+=("$preset")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED lanes: ${failed[*]}"
  exit 1
fi
echo "all lanes passed: $*"
