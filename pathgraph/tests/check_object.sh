#!/usr/bin/env bash
# Checks the relocatable object as delivered: a 32-bit x86 ELF relocatable
# whose only defined global symbols are the exports, unmangled, each one a
# function declared in the public header.
#   check_object.sh <pathgraph.o> <exports list> <pathgraph.h>
set -uo pipefail
object=$1 exports=$2 header=$3
status=0
fail() { echo "FAIL: $*"; status=1; }

header_text=$(readelf -h "$object") || { echo "FAIL: $object is not ELF"; exit 1; }
grep -qE 'Class:[[:space:]]+ELF32$' <<<"$header_text" || fail "not ELF32"
grep -qE 'Type:[[:space:]]+REL' <<<"$header_text" || fail "not a relocatable object"
grep -qE 'Machine:[[:space:]]+Intel 80386' <<<"$header_text" || fail "not for i386"

# Defined symbols of any non-local binding (global, weak, unique).
defined=$(readelf -sW "$object" | awk '$5 != "LOCAL" && $7 != "UND" && NR > 3 {print $8}' | sort)
names=$(grep -v '^#' "$exports" | grep -v '^[[:space:]]*$')
expected=$(sort <<<"$names")
if [ "$defined" != "$expected" ]; then
  fail "defined non-local symbols differ from the export list"
  diff <(echo "$expected") <(echo "$defined")
fi

while read -r name; do
  [ -n "$name" ] || continue
  kind=$(readelf -sW "$object" | awk -v n="$name" '$8 == n {print $4, $5, $6}')
  [ "$kind" = "FUNC GLOBAL DEFAULT" ] || fail "$name is not a global default-visibility function: $kind"
  grep -qE "[* ]$name\(" "$header" || fail "$name is not declared in $(basename "$header")"
done <<<"$names"

[ $status -eq 0 ] && echo "pathgraph.o exports exactly: $(tr '\n' ' ' <<<"$names")"
exit $status
