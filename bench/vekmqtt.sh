#!/usr/bin/env bash
# Throughput, CPU time and context switches per frame and resident memory of vekmqtt against a
# mosquitto broker of its own, each beside the broker's own ceiling measured in the same run with a
# plain MQTT client, and beside the gateway's MQTT client alone.
#
#   bench/vekmqtt.sh [build-dir]      (default build/release; needs vekmqtt and vekmqtt_load)
#
# Environment: COUNT (frames per run, default 100000), WINDOW (the larger window, default 200),
# REPEAT (runs per figure, alternating broker, client alone and gateway; medians are shown; default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
gw_bin=$build/vekmqtt/vekmqtt
load=$build/vekmqtt/vekmqtt_load
count=${COUNT:-100000}
big_window=${WINDOW:-200}
repeat=${REPEAT:-5}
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
# The median of numbers, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median of one field over result lines, printed with the format $3 (default: whole number).
fmedian() { printf "${3:-%.0f}" "$(while read -r l; do field "$1" "$l"; done <<<"$2" | median)"; }
# Median, lowest and highest of the per-run ratios a/b (in %) of two fields of paired result lines.
ratios() {
  paste -d' ' <(while read -r l; do field rate "$l"; done <<<"$1") <(while read -r l; do field rate "$l"; done <<<"$2") |
    awk '{ print ($2 > 0 ? 100 * $1 / $2 : 0) }' | sort -g |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.0f %% (%.0f-%.0f)", m, v[1], v[NR] }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# The broker's CPU time so far, in clock ticks; us_per_msg BEFORE AFTER COUNT: its CPU per message.
hz=$(getconf CLK_TCK)
broker_ticks() { awk '{ print $14 + $15 }' "/proc/$broker_pid/stat"; }
us_per_msg() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$hz" 'BEGIN { printf "broker_us=%.1f", (b - a) * 1e6 / hz / n }'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "vekmqtt benchmark: $count frames per run, $repeat runs per figure (medians), $(nproc) cores, mosquitto $("$mosquitto" -h 2>&1 | head -1 | awk '{print $3}')"
echo "load average at start: $(loadavg)"
echo "broker/s: a plain MQTT client of the load tool, same topic, payload, QoS and window; client/s: the"
echo "gateway's MQTT client alone, driven as the gateway drives it; ratio: gateway/broker per run pair;"
echo "brk us b/g: the broker's CPU per message with the plain client and with the gateway (the broker"
echo "bounds the rate: this tells how cheaply each side feeds it, and varies less than the rates)."
echo
fmt="%-26s %10s %10s %10s %16s %7s %7s %6s %6s %11s\n"
printf "$fmt" "bus -> MQTT, one link" "gateway/s" "client/s" "broker/s" "ratio (range)" "cpu us" "cli us" "cs/fr" "MiB" "brk us b/g"
for size in 16 1024; do
  for setting in "0 1" "1 1" "1 20" "1 $big_window"; do
    set -- $setting
    qos=$1 window=$2
    label="qos 1, inflight $window, ${size} B"
    [ "$qos" = 0 ] && label="qos 0, ${size} B"
    ceils="" libs="" gots=""
    for _ in $(seq "$repeat"); do
      t0=$(broker_ticks)
      r=$("$load" ceiling --broker "$broker_port" --qos "$qos" --size "$size" --count "$count" --window "$window")
      ceils+="$r $(us_per_msg "$t0" "$(broker_ticks)" "$count")"$'\n'
      libs+=$("$load" library --broker "$broker_port" --qos "$qos" --size "$size" --count "$count" --window "$window")$'\n'
      start_gw --qos "$qos" --inflight "$window"
      t0=$(broker_ticks)
      r=$("$load" bus2mqtt --broker "$broker_port" --bus "$bus_port" --qos "$qos" --size "$size" --count "$count" --pid "$gw_pid")
      gots+="$r $(us_per_msg "$t0" "$(broker_ticks)" "$count")"$'\n'
      stop_gw
    done
    ceils=${ceils%$'\n'} libs=${libs%$'\n'} gots=${gots%$'\n'}
    printf "$fmt" "$label" "$(fmedian rate "$gots")" "$(fmedian rate "$libs")" "$(fmedian rate "$ceils")" \
      "$(ratios "$gots" "$ceils")" "$(fmedian cpu_us "$gots" %.1f)" "$(fmedian cpu_us "$libs" %.1f)" \
      "$(fmedian cs "$gots" %.2f)" "$(mib "$(fmedian rss_kib "$gots")")" \
      "$(fmedian broker_us "$ceils" %.1f)/$(fmedian broker_us "$gots" %.1f)"
  done
done

echo
printf "%-36s %10s %10s %16s %7s %6s\n" "MQTT -> bus, one publisher, qos 0, 16 B" "messages/s" "broker/s" "ratio (range)" "cpu us" "MiB"
for links in 1 10 100; do
  ceils="" gots=""
  for _ in $(seq "$repeat"); do
    ceils+=$("$load" ceiling --broker "$broker_port" --qos 0 --size 16 --count "$count")$'\n'
    start_gw
    gots+=$("$load" mqtt2bus --broker "$broker_port" --bus "$bus_port" --links "$links" --size 16 --count "$((count / links > 2000 ? count / links : 2000))" --pid "$gw_pid")$'\n'
    stop_gw
  done
  ceils=${ceils%$'\n'} gots=${gots%$'\n'}
  printf "%-36s %10s %10s %16s %7s %6s\n" "to $links links ($(fmedian frames "$gots") frames/s)" "$(fmedian rate "$gots")" \
    "$(fmedian rate "$ceils")" "$(ratios "$gots" "$ceils")" "$(fmedian cpu_us "$gots" %.1f)" "$(mib "$(fmedian rss_kib "$gots")")"
  [ "$links" = 100 ] && frames100=$(fmedian frames "$gots")
done
echo "broker -> 100 bus links: $frames100 frames/s delivered (each message encoded once, written to every link)"
echo
start_gw
got=$("$load" idle --bus "$bus_port" --links 100 --pid "$gw_pid")
stop_gw
echo "resident memory with 100 open bus links: $(mib "$(field rss_kib "$got")") MiB"
echo "load average at end: $(loadavg)"
