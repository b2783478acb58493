#!/usr/bin/env bash
# Throughput, CPU time per frame and resident memory of vekmqtt against a mosquitto broker of its
# own, each beside the broker's own ceiling measured in the same run with a plain MQTT client.
#
#   bench/vekmqtt.sh [build-dir]      (default build/release; needs vekmqtt and vekmqtt_load)
#
# Environment: COUNT (frames per run, default 100000), WINDOW (the larger window, default 200),
# REPEAT (runs per figure, alternating gateway and broker; the median is shown; default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
gw_bin=$build/vekmqtt/vekmqtt
load=$build/vekmqtt/vekmqtt_load
count=${COUNT:-100000}
big_window=${WINDOW:-200}
repeat=${REPEAT:-3}
for f in "$gw_bin" "$load"; do
  [ -x "$f" ] || { echo "missing $f: cmake --build $build --target vekmqtt vekmqtt_load" >&2; exit 1; }
done
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)

work=$(mktemp -d)
broker_pid=""
gw_pid=""
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

broker_port=$("$load" freeport)
{
  echo "listener $broker_port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  echo "max_queued_messages 0"
  [ "$(id -u)" -eq 0 ] && echo "user root"
} >"$work/mosquitto.conf"
"$mosquitto" -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
broker_pid=$!
sleep 0.5

# Starts the gateway in server mode with the given flags; sets gw_pid and bus_port.
start_gw() {
  bus_port=$("$load" freeport)
  "$gw_bin" server --murl 127.0.0.1 --mport "$broker_port" --tport "$bus_port" --cfgpath "$work" "$@" \
    >"$work/gw.out" 2>"$work/gw.err" &
  gw_pid=$!
  for _ in $(seq 100); do
    grep -q "Subscribe topic" "$work/gw.out" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.3  # the subscription is confirmed
}
stop_gw() {
  kill "$gw_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
  gw_pid=""
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# Of several result lines, the one with the median rate.
median_run() { sed 's/^rate=\([0-9.]*\)\(.*\)/\1 rate=\1\2/' <<<"$1" | sort -n | cut -d' ' -f2- | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f %%", (b > 0 ? 100 * a / b : 0) }'; }

echo "vekmqtt benchmark: $count frames per run, $(nproc) cores, mosquitto $("$mosquitto" -h 2>&1 | head -1 | awk '{print $3}')"
echo
printf "%-44s %12s %12s %8s %10s %10s\n" "bus -> MQTT (one bus link, one subscriber)" "gateway/s" "broker/s" "ratio" "cpu us/fr" "rss MiB"
for size in 16 1024; do
  for setting in "0 1" "1 1" "1 20" "1 $big_window"; do
    set -- $setting
    qos=$1 window=$2
    label="qos 1, inflight $window, ${size} B"
    [ "$qos" = 0 ] && label="qos 0, ${size} B"
    ceils="" gots=""
    for _ in $(seq "$repeat"); do
      ceils+=$("$load" ceiling --broker "$broker_port" --qos "$qos" --size "$size" --count "$count" --window "$window")$'\n'
      start_gw --qos "$qos" --inflight "$window"
      gots+=$("$load" bus2mqtt --broker "$broker_port" --bus "$bus_port" --qos "$qos" --size "$size" --count "$count" --pid "$gw_pid")$'\n'
      stop_gw
    done
    ceil=$(median_run "${ceils%$'\n'}")
    got=$(median_run "${gots%$'\n'}")
    rate=$(field rate "$got")
    cr=$(field rate "$ceil")
    printf "%-44s %12s %12s %8s %10s %10s\n" "$label" "$rate" "$cr" "$(ratio "$rate" "$cr")" \
      "$(field cpu_us "$got")" "$(awk -v k="$(field rss_kib "$got")" 'BEGIN { printf "%.1f", k / 1024 }')"
  done
done

echo
printf "%-44s %12s %12s %8s %10s %10s\n" "MQTT -> bus (one publisher, qos 0, 16 B)" "messages/s" "broker/s" "ratio" "cpu us/msg" "rss MiB"
for links in 1 10 100; do
  ceils="" gots=""
  for _ in $(seq "$repeat"); do
    ceils+=$("$load" ceiling --broker "$broker_port" --qos 0 --size 16 --count "$count")$'\n'
    start_gw
    gots+=$("$load" mqtt2bus --broker "$broker_port" --bus "$bus_port" --links "$links" --size 16 --count "$((count / links > 2000 ? count / links : 2000))" --pid "$gw_pid")$'\n'
    stop_gw
  done
  ceil=$(median_run "${ceils%$'\n'}")
  got=$(median_run "${gots%$'\n'}")
  printf "%-44s %12s %12s %8s %10s %10s\n" "to $links bus links ($(field frames "$got") frames/s)" "$(field rate "$got")" \
    "$(field rate "$ceil")" "$(ratio "$(field rate "$got")" "$(field rate "$ceil")")" "$(field cpu_us "$got")" \
    "$(awk -v k="$(field rss_kib "$got")" 'BEGIN { printf "%.1f", k / 1024 }')"
done

echo
start_gw
got=$("$load" idle --bus "$bus_port" --links 100 --pid "$gw_pid")
stop_gw
echo "resident memory with 100 open bus links: $(awk -v k="$(field rss_kib "$got")" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
