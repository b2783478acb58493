#!/usr/bin/env bash
# Figures of vekweb on loopback: deliveries per second from one bus link to 1, 100 and 1000
# WebSocket clients (per-route and multiplexed), CPU time per delivery, latency from bus frame to
# WebSocket message, resident memory per client, and static-file requests per second with wrk.
#
#   bench/vekweb.sh [BUILD_DIR] [SECONDS]     (defaults: build/release, 10)
#
# The build directory must hold vekweb and vekweb_load (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-10}
gw_bin=$build/vekweb/vekweb
load_bin=$build/vekweb/vekweb_load
for b in "$gw_bin" "$load_bin"; do
  [ -x "$b" ] || { echo "missing $b (build vekweb vekweb_load)"; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh)"; exit 1; }
ulimit -n 65536 2>/dev/null || true

echo "== throughput: the bus sends as fast as the gateway takes records (32-byte payloads)"
for clients in 1 100 1000; do
  for mode in route mux; do
    "$load_bin" "$gw_bin" "$clients" "$mode" "$secs" 32 0
  done
done

echo "== latency at a steady 1000 records/s"
for clients in 1 100 1000; do
  "$load_bin" "$gw_bin" "$clients" route "$secs" 32 1000
done

echo "== memory of idle clients (no traffic worth mentioning)"
"$load_bin" "$gw_bin" 5000 route 1 32 1

echo "== static files with wrk (index.html of 2 KiB, 50 connections)"
free_port() {
  python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"
}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
head -c 2048 /dev/zero | tr '\0' 'a' > "$work/index.html"
bus_port=$(free_port)
http_port=$(free_port)
# A bus server that accepts the link and stays quiet.
python3 -c "
import socket, time, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1); c, _ = s.accept(); time.sleep(3600)
" "$bus_port" &
pids+=($!)
sleep 0.3
"$gw_bin" tcp --tport "$bus_port" --hport "$http_port" --www "$work" > /dev/null 2>&1 &
pids+=($!)
sleep 0.5
wrk -t1 -c50 -d"${secs}s" "http://127.0.0.1:$http_port/index.html" | grep -E "Requests/sec|Latency"
