#!/usr/bin/env bash
# Downloads one file from a local HTTP server with curl three times: as it
# is, under `ratewall -r 32k`, and with the library preloaded by hand with
# KARVEL_BPS=32768 alone, and reports each rate against the budget.
#   demo-ratewall.sh <ratewall command> <libratewall.so> <log folder>
set -euo pipefail
command=$1 library=$2 logs=$3
budget=32768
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

plain=$(timeout 60 curl -s -o "$www/plain.bin" -w '%{speed_download}' "$url")
exact=$(timeout 60 "$command" --stats -r 32k -- \
  curl -s -o "$www/exact.bin" -w '%{speed_download}' "$url" 2>"$logs/ratewall-stats.log")
window=$(timeout 60 env LD_PRELOAD="$library" KARVEL_BPS="$budget" \
  curl -s -o "$www/window.bin" -w '%{speed_download}' "$url" 2>"$logs/ratewall-trace.log")

for copy in plain exact window; do
  cmp -s "$www/payload.bin" "$www/$copy.bin" || { echo "the $copy download differs"; exit 1; }
done
ratio() { awk -v r="$1" -v b="$budget" 'BEGIN { printf "%.2f", r / b }'; }
printf 'file of %d bytes from %s, every copy byte-exact; budget %d bytes/s\n' "$size" "$url" \
  "$budget"
printf '%-44s %10.0f bytes/s\n' "curl alone:" "$plain"
printf '%-44s %10.0f bytes/s  (%sx the budget)\n' "ratewall -r 32k -- curl:" "$exact" \
  "$(ratio "$exact")"
printf '  %s\n' "$(cat "$logs/ratewall-stats.log")"
printf '%-44s %10.0f bytes/s  (%sx the budget)\n' "LD_PRELOAD=libratewall.so KARVEL_BPS=$budget curl:" \
  "$window" "$(ratio "$window")"
echo '  KARVEL_BPS alone is the window pace: every buffer the library reads from the kernel'
echo '  gets a whole budget per one-second window, and what comes after a sleep counts in no'
echo '  window, so curl, which reads about 100 KB at a time, gets more than the budget;'
echo '  ratewall uses the exact pace, which keeps the rate over any interval.'
printf 'trace of the window-pace run: %s (%d lines)\n' "$logs/ratewall-trace.log" \
  "$(wc -l <"$logs/ratewall-trace.log")"
