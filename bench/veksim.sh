#!/usr/bin/env bash
# Throughput of veksim's load sender over one TCP link on loopback: frames of 16-byte payloads,
# counted and checked (COBS, CRC, sequence) by `veksim count` on the other end.
#
#   bench/veksim.sh [frames] [runs]      (defaults: 10000000 frames, 3 runs)
#
# BUILD selects the build directory (default build/release, built here if needed); SIZE the
# payload size. The target is at least 2 million frames per second.
set -euo pipefail
cd "$(dirname "$0")/.."

frames=${1:-10000000}
runs=${2:-3}
size=${SIZE:-16}
build=${BUILD:-build/release}
target=2000000

if [ ! -x "$build/veksim/veksim" ]; then
  [ -d "$build" ] || cmake --preset release >/dev/null
  cmake --build "$build" --target veksim -j "$(nproc)" >/dev/null
fi
sim="$build/veksim/veksim"

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

rates=()
for run in $(seq 1 "$runs"); do
  "$sim" --listen 127.0.0.1:0 --load "$frames" --load-size "$size" >"$tmp/sim.out" 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^veksim: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/sim.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "veksim did not start:"; cat "$tmp/sim.out"; exit 1; }

  if ! out=$("$sim" count --connect "127.0.0.1:$port" --frames "$frames" --timeout 120); then
    echo "run $run: $out"
    echo "frames lost or out of order"
    exit 1
  fi
  echo "run $run: $out"
  rates+=("$(sed -n 's/.* s: \([0-9]*\) frames\/s.*/\1/p' <<<"$out")")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
done

best=$(printf '%s\n' "${rates[@]}" | sort -n | tail -1)
median=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
echo "veksim load, $size-byte payloads, one TCP link: median $median frames/s, best $best frames/s (target $target)"
if [ "$median" -lt "$target" ]; then
  echo "below target (a busy machine measures low: run again when it is idle)"
fi
