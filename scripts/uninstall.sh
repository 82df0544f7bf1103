#!/usr/bin/env bash
# Removes what `make install PREFIX=...` put into a prefix: every file the
# install manifests of the build trees list (only those inside the prefix),
# the manifests themselves, then the directories the removal left empty.
# Files that were in the prefix before the install stay.
#   uninstall.sh <prefix> <manifest> ...
set -euo pipefail
prefix=$(realpath -m "$1")
shift
found=0
dirs=()
for manifest in "$@"; do
  [ -f "$manifest" ] || continue
  found=1
  while IFS= read -r file || [ -n "$file" ]; do
    [ -n "$file" ] || continue
    case $file in
      "$prefix"/*) ;;
      *) echo "uninstall: $file is outside $prefix, left alone" >&2; continue ;;
    esac
    if [ -e "$file" ] || [ -L "$file" ]; then rm -f "$file"; fi
    dirs+=("$(dirname "$file")")
  done <"$manifest"
  rm -f "$manifest"
  dirs+=("$(dirname "$manifest")")
done
if [ $found = 0 ]; then
  echo "uninstall: no install manifest under $prefix (was it installed with make install PREFIX=$prefix?)" >&2
  exit 1
fi
# Deepest first, up to (not including) the prefix; only empty directories go.
while IFS= read -r dir; do
  while [ "$dir" != "$prefix" ] && [[ $dir == "$prefix"/* ]]; do
    rmdir "$dir" 2>/dev/null || break
    dir=$(dirname "$dir")
  done
done < <(printf '%s\n' "${dirs[@]}" | sort -u | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2-)
echo "uninstalled from $prefix"
