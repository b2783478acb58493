#!/usr/bin/env bash
# Each gateway beside the tool a user would pick instead, driven by the same load tools in one
# run, gateway and peer taking turns for several rounds, and beside the machine's own limits:
#
#   vekmqtt  beside Node-RED (tcp in, a function node that decodes the bus frames, mqtt out)
#   vekweb   beside a Node.js `ws` broadcast server, and a raw-socket batching fan-out
#   vekcoap  beside a Node.js CoAP/HTTP gateway written with the `coap` package, and the device
#            reached directly
#   machine  memcpy, the bus codec of plain C (codec_bw.c, when the reference folder is found)
#            beside ours, the broker's ceiling with a plain MQTT client
#
# Writes docs/benchmarks.md and the plots in docs/img/ (medians of the rounds, with their range).
#
#   bash bench/peers/setup.sh            (once: Node.js, gnuplot, the peers' npm packages)
#   bash bench/compare.sh [BUILD_DIR]    (default build/release; about 7 minutes on an idle 2-core machine)
#   QUICK=1 bash bench/compare.sh        (shorter runs, fewer rounds: about 3 minutes)
#
# Environment: ROUNDS (default 3, QUICK 2), CODEC_BW (path of codec_bw.c), OUT (output folder of the
# Markdown file, default docs; the plots go to OUT/img).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath "${1:-build/release}")
peers=$root/bench/peers
out_dir=$(realpath -m "${OUT:-docs}")
quick=${QUICK:-0}
if [ "$quick" = 1 ]; then
  rounds=${ROUNDS:-2}
  secs=1 count=20000 clients_list="1 100 1000"
else
  rounds=${ROUNDS:-3}
  secs=3 count=50000 clients_list="1 10 100 1000"
fi

targets=(vekmqtt vekmqtt_load vekweb vekweb_load rawfanout vekcoap vekcoap_device vekcoap_load vek_bench)
bins=(vekmqtt/vekmqtt vekmqtt/vekmqtt_load vekweb/vekweb vekweb/vekweb_load vekweb/rawfanout
  vekcoap/vekcoap vekcoap/vekcoap_device vekcoap/vekcoap_load vek/vek_bench)
for b in "${bins[@]}"; do
  [ -x "$build/$b" ] || { echo "missing $build/$b: cmake --build $build --target ${targets[*]}" >&2; exit 1; }
done
for t in node gnuplot wrk cc python3; do
  command -v "$t" >/dev/null || { echo "$t is missing: bash bench/peers/setup.sh (and scripts/setup.sh)" >&2; exit 1; }
done
[ -d "$peers/node_modules/node-red" ] || { echo "the peers are not installed: bash bench/peers/setup.sh" >&2; exit 1; }
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
mload=$build/vekmqtt/vekmqtt_load
wload=$build/vekweb/vekweb_load
cload=$build/vekcoap/vekcoap_load
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
results=$work/results.txt
: >"$results"
started=$(date +%s)

# One result line: name, round, the tool's key=value output.
record() { echo "$1|$2|$3" >>"$results"; }
say() { printf '[%4ds] %s\n' "$(($(date +%s) - started))" "$*"; }
freeport() { "$mload" freeport; }
# Waits up to $3 seconds for the text $2 in the file $1.
wait_for() {
  for _ in $(seq $(($3 * 20))); do grep -qs -- "$2" "$1" && return 0; sleep 0.05; done
  echo "no \"$2\" in $1 after $3 s:" >&2
  tail -20 "$1" >&2
  return 1
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
tck=$(getconf CLK_TCK)

{
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "cores=$(nproc)"
  echo "memory=$(free -g | awk '/^Mem:/ { print $2 }') GiB"
  echo "kernel=$(uname -r)"
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "node=$(node --version)"
  echo "node_red=$(node -p "require('$peers/node_modules/node-red/package.json').version")"
  echo "ws=$(node -p "require('$peers/node_modules/ws/package.json').version")"
  echo "coap=$(node -p "require('$peers/node_modules/coap/package.json').version")"
  echo "mosquitto=$("$mosquitto" -h 2>&1 | head -1 | awk '{ print $3 }')"
  echo "wrk=$(wrk -v 2>&1 | head -1 | awk '{ print $2 }')"
  echo "quick=$quick"
  echo "rounds=$rounds"
  echo "secs=$secs"
  echo "count=$count"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
} >"$work/machine.txt"

# ---- The machine's own limits ----------------------------------------------------------------
say "machine: memcpy and our codec (vek_bench)"
"$build/vek/vek_bench" --benchmark_filter='BM_Memcpy/16000000|BM_SystemCall|BM_EpollPoll|BM_SplitDecode|BM_ReaderPath' \
  --benchmark_min_time=$([ "$quick" = 1 ] && echo 0.2 || echo 1) --benchmark_format=json \
  >"$work/vek_bench.json" 2>/dev/null
codec_src=${CODEC_BW:-}
for c in "$root/../shared/reference/codec_bw.c" "$root/../../shared/reference/codec_bw.c" /work/shared/reference/codec_bw.c; do
  [ -z "$codec_src" ] && [ -f "$c" ] && codec_src=$(realpath "$c")
done
if [ -n "$codec_src" ] && [ -f "$codec_src" ]; then
  say "machine: plain C codec ($codec_src)"
  cc -O2 -o "$work/codec_bw" "$codec_src"
  # Its rates are per second of wall-clock time; the wall-clock and CPU times of the whole run let
  # the report put them per CPU second, as vek_bench's are, on a machine that others share.
  TIMEFORMAT='TIME wall=%R user=%U sys=%S'
  { time "$work/codec_bw" -t "$([ "$quick" = 1 ] && echo 0.3 || echo 1)" -p 16 -p 1024 >"$work/codec_bw.txt"; } 2>>"$work/codec_bw.txt"
fi

broker_port=$(freeport)
{
  echo "listener $broker_port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  echo "max_queued_messages 0"
  [ "$(id -u)" -eq 0 ] && echo "user root"
} >"$work/mosquitto.conf"
# The broker; started again when it has gone away (the machine may be shared with other tests).
broker_pid=""
ensure_broker() {
  [ -n "$broker_pid" ] && kill -0 "$broker_pid" 2>/dev/null && return 0
  [ -n "$broker_pid" ] && say "the broker had gone: started again"
  "$mosquitto" -c "$work/mosquitto.conf" >>"$work/broker.log" 2>&1 &
  broker_pid=$!
  pids+=($broker_pid)
  sleep 0.5
}
ensure_broker

# ---- vekmqtt beside Node-RED -----------------------------------------------------------------
# vekmqtt in server mode with the given flags; sets gw and bus_port.
start_vekmqtt() {
  bus_port=$(freeport)
  "$build/vekmqtt/vekmqtt" server --murl 127.0.0.1 --mport "$broker_port" --tport "$bus_port" \
    --cfgpath "$work" "$@" >"$work/gw.out" 2>"$work/gw.err" &
  gw=$!
  wait_for "$work/gw.out" "Subscribe topic" 10
  sleep 0.3  # the subscription is confirmed
}
# Node-RED with the flow of bench/peers/nodered at the given qos; sets gw and bus_port.
start_nodered() {
  bus_port=$(freeport)
  local dir=$work/node-red
  rm -rf "$dir"
  mkdir -p "$dir"
  node "$peers/nodered/flow.js" "$bus_port" "$broker_port" "$1" >"$dir/flows.json"
  NODE_RED_PORT=$(freeport) node "$peers/node_modules/node-red/red.js" --settings "$peers/nodered/settings.js" \
    --userDir "$dir" >"$work/gw.out" 2>&1 &
  gw=$!
  wait_for "$work/gw.out" "Connected to broker" 60
  sleep 0.3
}
mqtt_settings=("0 1" "1 1" "1 20" "1 200")
mqtt_round() {
  local r=$1 qos window
  for setting in "${mqtt_settings[@]}"; do
    set -- $setting
    qos=$1 window=$2
    ensure_broker
    record "mqtt.broker.q${qos}w$window" "$r" \
      "$("$mload" ceiling --broker "$broker_port" --qos "$qos" --size 16 --count "$count" --window "$window")"
    start_vekmqtt --qos "$qos" --inflight "$window"
    record "mqtt.vekmqtt.q${qos}w$window" "$r" \
      "$("$mload" bus2mqtt --broker "$broker_port" --bus "$bus_port" --qos "$qos" --size 16 --count "$count" --pid "$gw")"
    stop "$gw"
    if [ "$window" = 1 ]; then
      ensure_broker
      start_nodered "$qos"
      record "mqtt.nodered.q$qos" "$r" \
        "$("$mload" bus2mqtt --broker "$broker_port" --bus "$bus_port" --qos "$qos" --size 16 --count "$count" --pid "$gw")"
      stop "$gw"
    fi
  done
}

# ---- vekweb beside the ws broadcast server and the raw fan-out -------------------------------
web_bins=("vekweb:$build/vekweb/vekweb" "ws:$peers/ws_fanout.js" "raw:$build/vekweb/rawfanout")
web_round() {
  local r=$1 c name bin
  for c in $clients_list; do
    for nb in "${web_bins[@]}"; do
      name=${nb%%:*} bin=${nb#*:}
      record "web.$name.c$c" "$r" "$("$wload" "$bin" "$c" route "$secs" 32 0)"
    done
  done
  # Latency from bus frame to WebSocket message at a steady 1000 records/s, 100 clients.
  for nb in "${web_bins[@]:0:2}"; do
    name=${nb%%:*} bin=${nb#*:}
    record "web.$name.lat" "$r" "$("$wload" "$bin" 100 route "$secs" 32 1000)"
  done
}

# ---- vekcoap beside the Node.js CoAP/HTTP gateway --------------------------------------------
dev_bus=$(freeport)
dev_udp=$(freeport)
"$build/vekcoap/vekcoap_device" bus "$dev_bus" &
pids+=($!)
"$build/vekcoap/vekcoap_device" udp "$dev_udp" &
pids+=($!)
sleep 0.3
# Microseconds of a wrk latency figure (e.g. 812.00us, 1.20ms, 2.00s).
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /[0-9]s$/) n *= 1e6; print n }'; }
start_coap() { # $1: vekcoap | node
  cport=$(freeport)
  hport=$(freeport)
  local flags=(--turl 127.0.0.1 --tport "$dev_bus" --cport "$cport" --hport "$hport")
  if [ "$1" = vekcoap ]; then
    (cd "$work" && exec "$build/vekcoap/vekcoap" "${flags[@]}" --cfgpath "$work" >"$work/gw.out" 2>"$work/gw.err") &
  else
    node "$peers/coap_gateway.js" "${flags[@]}" >"$work/gw.out" 2>"$work/gw.err" &
  fi
  gw=$!
  wait_for "$work/gw.err" "Accepts CoAP" 20
  sleep 0.3
}
coap_round() {
  local r=$1 name c0 c1 c2 o w
  record "coap.direct.n1" "$r" "$("$cload" "$dev_udp" temp 1 "$secs")"
  record "coap.direct.n16" "$r" "$("$cload" "$dev_udp" temp 16 "$secs")"
  for name in vekcoap node; do
    start_coap "$name"
    record "coap.$name.n1" "$r" "$("$cload" "$cport" 1.3.4/temp 1 "$secs")"
    c0=$(cpu_ticks "$gw")
    o=$("$cload" "$cport" 1.3.4/temp 16 "$secs")
    c1=$(cpu_ticks "$gw")
    # The load tool counts after a warm-up of 0.5 s; the gateway's CPU time covers it too.
    record "coap.$name.n16" "$r" "$o $(awk -v t=$((c1 - c0)) -v hz="$tck" -v o="$o" -v s="$secs" 'BEGIN {
      split(o, f, /rate=/); n = (f[2] + 0) * (s + 0.5); if (n > 0) printf "cpu_us=%.1f", t * 1e6 / hz / n }')"
    w=$(wrk -t 1 -c 16 -d "${secs}s" --latency "http://127.0.0.1:$hport/1.3.4/temp" 2>&1)
    c2=$(cpu_ticks "$gw")
    local rps n p50 p99 bad
    rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$w")
    n=$(awk '/requests in/ { print $1 }' <<<"$w")
    p50=$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$w")")
    p99=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$w")")
    bad=$(awk '/Non-2xx/ { print $NF }' <<<"$w")
    record "coap.$name.http" "$r" "$(awk -v t=$((c2 - c1)) -v hz="$tck" -v n="${n:-0}" -v rps="${rps:-0}" \
      -v p50="$p50" -v p99="$p99" -v bad="${bad:-0}" -v rss="$(rss_kib "$gw")" 'BEGIN {
      printf "rps=%s p50=%s p99=%s non2xx=%s cpu_us=%.1f rss_kib=%s", rps, p50, p99, bad, (n > 0 ? t * 1e6 / hz / n : 0), rss }')"
    stop "$gw"
  done
}

for r in $(seq "$rounds"); do
  say "round $r of $rounds: vekmqtt and Node-RED"
  mqtt_round "$r"
  say "round $r of $rounds: vekweb, ws and the raw fan-out"
  web_round "$r"
  say "round $r of $rounds: vekcoap and the Node.js CoAP gateway"
  coap_round "$r"
done
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/machine.txt"
echo "minutes=$(awk -v s=$(($(date +%s) - started)) 'BEGIN { printf "%.1f", s / 60 }')" >>"$work/machine.txt"

say "writing $out_dir/benchmarks.md and $out_dir/img/"
mkdir -p "$out_dir/img"
python3 "$root/bench/report.py" "$work" "$out_dir"
cp "$results" "$out_dir/img/compare_results.txt"
say "done"
