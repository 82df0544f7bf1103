#!/usr/bin/env bash
# Formats every tracked C and C++ source and header of the tree with the root
# .clang-format, or with --check only lists the files that would change and
# fails if there are any.
#   format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

# The style was chosen with this release; another one may lay out the same
# options differently.
formatter=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$formatter" >/dev/null; then
  echo "format: $formatter not found (Debian: apt-get install clang-format-14)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')

if [ "${1:-}" = --check ]; then
  differ=()
  for f in "${files[@]}"; do
    "$formatter" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
  done
  if [ ${#differ[@]} -gt 0 ]; then
    printf '%s\n' "${differ[@]}"
    echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format; run make format" >&2
    exit 1
  fi
  echo "format: all ${#files[@]} files follow .clang-format"
  exit 0
fi

"$formatter" --style=file -i "${files[@]}"
echo "format: formatted ${#files[@]} files"
