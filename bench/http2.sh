#!/usr/bin/env bash
# Small static files from vekweb's TLS port: requests per second over HTTP/2 (h2load, 100 streams
# on 10 connections) against HTTP/1.1 (wrk, 100 connections, so as many requests in flight), in
# one run. Port 443 is taken in a network namespace of the script's own, so it needs root.
#
#   bash bench/http2.sh [seconds]        (VEK_BUILD_DIR: build directory, default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VEK_BUILD_DIR:-$root/build/release}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${1:-10}

if [ "${VEK_BENCH_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
    echo "needs root and unshare: port 443 is bound in a private network namespace" >&2
    exit 1
  fi
  for p in "$build/vekweb/vekweb" "$build/veksim/veksim"; do
    [ -x "$p" ] || { echo "$p is not built (cmake --build $build --target vekweb veksim)" >&2; exit 1; }
  done
  for t in h2load wrk openssl; do
    command -v "$t" >/dev/null || { echo "$t is missing (bash scripts/setup.sh)" >&2; exit 1; }
  done
  VEK_BENCH_INSIDE=1 VEK_BUILD_DIR="$build" exec unshare -n bash "$0" "$@"
fi

ip link set lo up
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
mkdir -p "$tmp/www"
head -c 1024 /dev/zero | tr '\0' 'a' >"$tmp/www/small.css"

# The bus: veksim's default devices on 127.0.0.1:3000 (inside the namespace).
"$build/veksim/veksim" >"$tmp/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -qs "listening on 127.0.0.1:3000" "$tmp/sim.out" && break; sleep 0.1; done
# The request log goes to a file, as a deployed gateway's would.
(cd "$tmp" && exec "$build/vekweb/vekweb" tcp --tls --keypath "$tmp" --www "$tmp/www" >"$tmp/web.out" 2>&1) &
pids+=($!)
for _ in $(seq 50); do grep -qs "https server started" "$tmp/web.out" && break; sleep 0.1; done
grep -q "https server started" "$tmp/web.out" || { cat "$tmp/web.out" "$tmp/sim.out"; exit 1; }

url=https://127.0.0.1/small.css
h2=$(h2load -t1 -c10 -m10 -D "$seconds" --warm-up-time=1 "$url" 2>&1)
h2rps=$(echo "$h2" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
h2ok=$(echo "$h2" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')
h1=$(wrk -t1 -c100 -d"${seconds}s" "$url" 2>&1)
h1rps=$(echo "$h1" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
h1err=$(echo "$h1" | sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p')

echo "small static file (1 KiB), ${seconds}s each, server: one vekweb process"
printf '%-44s %12s\n' "client" "requests/s"
printf '%-44s %12s\n' "h2load HTTP/2, 10 connections x 10 streams" "${h2rps:-?}"
printf '%-44s %12s\n' "wrk HTTP/1.1, 100 connections" "${h1rps:-?}"
[ -n "$h2ok" ] && echo "HTTP/2 2xx answers: $h2ok"
[ -n "$h1err" ] && echo "HTTP/1.1 non-2xx answers: $h1err"
if [ -z "$h2rps" ] || [ -z "$h1rps" ]; then
  echo "$h2"; echo "$h1"
  exit 1
fi
awk -v a="$h2rps" -v b="$h1rps" 'BEGIN { printf "HTTP/2 / HTTP/1.1: %.2f\n", a / b }'
