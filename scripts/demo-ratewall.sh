#!/usr/bin/env bash
# Downloads one file from a local HTTP server with curl, first as it is and
# then with the rate limiter preloaded, and reports the bytes per second of
# both runs.
#   demo-ratewall.sh <libratewall.so> <log folder>
set -euo pipefail
library=$1 logs=$2
budget=${KARVEL_BPS_DEMO:-32768}
size=$((128 * 1024))

www=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null || true # ended by our signal: not a failure
  fi
  rm -rf "$www"
}
trap cleanup EXIT

head -c "$size" /dev/urandom >"$www/payload.bin"
# Port 0: the server takes a free port and names it in its first line.
/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$www" 0 \
  >"$logs/http-server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$logs/http-server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the HTTP server did not start"; exit 1; }
url="http://127.0.0.1:$port/payload.bin"

download() { # download <output> [env...] -> prints curl's bytes per second
  local out=$1; shift
  timeout 60 env "$@" curl -s -o "$out" -w '%{speed_download}' "$url"
}

plain=$(download "$www/plain.bin")
limited=$(download "$www/limited.bin" LD_PRELOAD="$library" KARVEL_BPS="$budget" \
  2>"$logs/ratewall-trace.log")

cmp -s "$www/payload.bin" "$www/plain.bin" && cmp -s "$www/payload.bin" "$www/limited.bin" ||
  { echo "a download differs from the file served"; exit 1; }
printf 'file of %d bytes from %s, both copies byte-exact\n' "$size" "$url"
printf 'without the library: %12.0f bytes/s\n' "$plain"
printf 'with KARVEL_BPS=%-6d %12.0f bytes/s\n' "$budget" "$limited"
echo '(the budget applies to each buffer the library reads from the kernel; see docs/ratewall.md)'
printf 'trace: %s (%d lines; %s)\n' "$logs/ratewall-trace.log" \
  "$(wc -l <"$logs/ratewall-trace.log")" \
  "$(grep -m1 -o 'tracking socket [0-9]*' "$logs/ratewall-trace.log" || echo 'no socket tracked')"
