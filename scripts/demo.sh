#!/usr/bin/env bash
# The demo: a simulated bus with devices, an MQTT broker and the three gateways wired to them,
# all on this machine. Installs what is missing, builds Release, starts everything on free
# loopback ports, prints where to look, and stops what it started on Ctrl-C.
#
#   scripts/demo.sh [--no-setup] [--no-build]
#
# VEK_BUILD_DIR runs the programs of another build directory (with --no-build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

setup=1
build=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $arg (try --help)" >&2; exit 2 ;;
  esac
done

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

if [ "$setup" = 1 ]; then
  say "Installing what is missing (scripts/setup.sh)"
  bash scripts/setup.sh
fi
bin=${VEK_BUILD_DIR:-build/release}
if [ "$build" = 1 ]; then
  say "Building Release ($bin)"
  [ -n "${VEK_BUILD_DIR:-}" ] || cmake --preset release >/dev/null
  cmake --build "$bin" -j "$(nproc)" --target veksim vekweb vekcoap vekmqtt
fi
for p in veksim vekweb vekcoap vekmqtt; do
  [ -x "$bin/$p/$p" ] || { echo "$bin/$p/$p is missing: run without --no-build" >&2; exit 1; }
done

# Six distinct free ports on 127.0.0.1: all held open together, then released.
read -r p_bus p_mqttbus p_broker p_web p_http p_coap < <(python3 - <<'EOF'
import socket
socks = []
for _ in range(6):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks:
    s.close()
EOF
)
coap_udp_free=$(python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(('127.0.0.1', $p_coap)); print(1)
except OSError:
    print(0)
")
[ "$coap_udp_free" = 1 ] || { echo "UDP port $p_coap is taken; run the demo again" >&2; exit 1; }

run=$(mktemp -d "${TMPDIR:-/tmp}/vek-demo.XXXXXX")
pids=()
names=()

stop() {
  trap - INT TERM EXIT
  if [ ${#pids[@]} -gt 0 ]; then
    echo
    say "Stopping"
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
      kill "${pids[$i]}" 2>/dev/null || true
      echo "stopped ${names[$i]} (pid ${pids[$i]})"
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  fi
  echo "logs kept in $run"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# start NAME COMMAND...: runs it in the demo directory (so no configuration file of the
# repository is picked up), output to NAME.log.
start() {
  local name=$1
  shift
  (cd "$run" && exec "$@" >"$run/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
}

# wait_for NAME TEXT: until TEXT shows in NAME.log (10 s at most); fails if NAME ended.
wait_for() {
  local name=$1 text=$2 i
  for i in $(seq 1 200); do
    grep -qF -- "$text" "$run/$name.log" 2>/dev/null && return 0
    local idx
    for idx in "${!names[@]}"; do
      if [ "${names[$idx]}" = "$name" ] && ! kill -0 "${pids[$idx]}" 2>/dev/null; then
        echo "$name ended:" >&2
        cat "$run/$name.log" >&2
        exit 1
      fi
    done
    sleep 0.05
  done
  echo "$name did not start within 10 s:" >&2
  cat "$run/$name.log" >&2
  exit 1
}

say "Starting (logs in $run)"
cat >"$run/mosquitto.conf" <<EOF
listener $p_broker 127.0.0.1
# standard error is unbuffered: the log shows at once
allow_anonymous true
persistence false
log_dest stderr
EOF
start mosquitto mosquitto -c "$run/mosquitto.conf"
wait_for mosquitto "running"
echo "mosquitto     broker on 127.0.0.1:$p_broker"

start vekmqtt "$root/$bin/vekmqtt/vekmqtt" server --tport "$p_mqttbus" --murl 127.0.0.1 --mport "$p_broker"
wait_for vekmqtt "vek server listen on port"
echo "vekmqtt       bus server on port $p_mqttbus, publishing to the broker"

start veksim "$root/$bin/veksim/veksim" --listen "127.0.0.1:$p_bus" --connect "127.0.0.1:$p_mqttbus"
wait_for veksim "listening on 127.0.0.1:$p_bus"
wait_for veksim "connected to 127.0.0.1:$p_mqttbus"
echo "veksim        simulated bus on 127.0.0.1:$p_bus, linked to vekmqtt"

start vekweb "$root/$bin/vekweb/vekweb" tcp --turl 127.0.0.1 --tport "$p_bus" --hport "$p_web" --www "$root/www"
wait_for vekweb "http server started"
echo "vekweb        web server on port $p_web"

start vekcoap "$root/$bin/vekcoap/vekcoap" --turl 127.0.0.1 --tport "$p_bus" --hport "$p_http" --cport "$p_coap"
wait_for vekcoap "http server started"
echo "vekcoap       HTTP on port $p_http, CoAP on UDP port $p_coap"

coap_client=coap-client
command -v coap-client >/dev/null 2>&1 || coap_client=coap-client-notls

cat <<EOF

The devices of veksim: echo on route 2, readings on 4 (text), 5 (senml_json) and 6 (cbor),
a CoAP device on 1.3.4 (temp, led, info, clock, gone, silent).

  Browser (the bus monitor):
    http://127.0.0.1:$p_web/?coap=127.0.0.1:$p_http

  HTTP to the CoAP device, through vekcoap:
    curl http://127.0.0.1:$p_http/1.3.4/temp
    curl -X PUT -d on http://127.0.0.1:$p_http/1.3.4/led
    curl http://127.0.0.1:$p_http/1.3.4/info

  CoAP, through vekcoap:
    $coap_client -m get coap://127.0.0.1:$p_coap/1.3.4/temp
    $coap_client -s 5 coap://127.0.0.1:$p_coap/1.3.4/clock

  MQTT, through vekmqtt (bus records arrive under kivo/t/, messages to kivo/r/ go onto the bus):
    mosquitto_sub -h 127.0.0.1 -p $p_broker -t 'kivo/#' -v
    mosquitto_pub -h 127.0.0.1 -p $p_broker -t kivo/r/text/2 -m hello

Press Ctrl-C to stop everything.
EOF

# Until Ctrl-C, or until one of the programs ends by itself.
while :; do
  wait -n "${pids[@]}" 2>/dev/null || true
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      echo
      echo "${names[$i]} ended; its log ($run/${names[$i]}.log) ends with:" >&2
      tail -n 20 "$run/${names[$i]}.log" >&2
      exit 1
    fi
  done
done
