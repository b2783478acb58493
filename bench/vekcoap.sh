#!/usr/bin/env bash
# Throughput, added latency, CPU per request and memory of vekcoap against a device that answers
# at once: CoAP over UDP with bench/vekcoap_load.cpp, HTTP with wrk. Everything on loopback.
#
#   bench/vekcoap.sh [BUILD_DIR] [SECONDS]     (defaults: build/release, 10)
#
# The build directory must hold vekcoap, vekcoap_device and vekcoap_load (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
secs=${2:-10}
gw_bin=$build/vekcoap/vekcoap
dev_bin=$build/vekcoap/vekcoap_device
load_bin=$build/vekcoap/vekcoap_load
for b in "$gw_bin" "$dev_bin" "$load_bin"; do
  [ -x "$b" ] || { echo "missing $b (build vekcoap vekcoap_device vekcoap_load)"; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh)"; exit 1; }

free_port() { # $1: tcp|udp
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

work=$(mktemp -d)
bus_port=$(free_port tcp)
direct_port=$(free_port udp)
cport=$(free_port udp)
hport=$(free_port tcp)

"$dev_bin" bus "$bus_port" & pids+=($!)
"$dev_bin" udp "$direct_port" & pids+=($!)
sleep 0.3
(cd "$work" && exec "$gw_bin" --turl 127.0.0.1 --tport "$bus_port" --cport "$cport" --hport "$hport" \
  --cfgpath "$work" >"$work/gw.out" 2>"$work/gw.err") & gw=$!
pids+=($gw)
for _ in $(seq 50); do grep -q "Accepts CoAP" "$work/gw.err" 2>/dev/null && break; sleep 0.1; done

tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$gw/stat"; }
rss_kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$gw/status"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

echo "vekcoap benchmark: $(nproc) cores, ${secs}s per run, device answers at once"
echo
echo "== added latency, one request outstanding (CoAP, Confirmable)"
direct=$("$load_bin" "$direct_port" temp 1 "$secs")
through=$("$load_bin" "$cport" 1.3.4/temp 1 "$secs")
echo "direct:  $direct"
echo "gateway: $through"
echo "added: p50 $(( $(field p50 "$through") - $(field p50 "$direct") ))us," \
  "p99 $(( $(field p99 "$through") - $(field p99 "$direct") ))us"
echo

for n in 16 64; do
  echo "== CoAP throughput, $n outstanding"
  c0=$(cpu_ticks)
  direct=$("$load_bin" "$direct_port" temp "$n" "$secs")
  c1=$(cpu_ticks)
  out=$("$load_bin" "$cport" 1.3.4/temp "$n" "$secs")
  c2=$(cpu_ticks)
  reqs=$(field requests "$out")
  echo "direct:  $direct"
  echo "gateway: $out"
  awk -v t=$((c2 - c1)) -v r="$reqs" -v hz="$tck" \
    'BEGIN { if (r > 0) printf "gateway CPU per request: %.1fus\n", t * 1e6 / hz / r }'
  echo
done

for c in 16 50; do
  echo "== HTTP throughput, wrk, $c connections"
  c1=$(cpu_ticks)
  out=$(wrk -t 2 -c "$c" -d "${secs}s" --latency "http://127.0.0.1:$hport/1.3.4/temp")
  c2=$(cpu_ticks)
  echo "$out" | grep -E "Requests/sec|Latency|50%|99%|requests in|Non-2xx|Socket errors"
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  awk -v t=$((c2 - c1)) -v r="$reqs" -v hz="$tck" \
    'BEGIN { if (r > 0) printf "gateway CPU per request: %.1fus\n", t * 1e6 / hz / r }'
  echo
done

echo "== memory of the gateway"
echo "resident now: $(rss_kib VmRSS) KiB, peak: $(rss_kib VmHWM) KiB"
if grep -q "coap timeout" "$work/gw.out"; then
  echo "note: $(grep -c 'coap timeout' "$work/gw.out") HTTP requests timed out"
fi
rm -rf "$work"
