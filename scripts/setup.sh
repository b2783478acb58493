#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need, from Debian's
# packages (and the npm registry for the browser test driver). Safe to run again: it only
# installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by tests, benchmarks and the demo
  mosquitto mosquitto-clients libcoap3-bin curl socat openssl wrk nghttp2-client iproute2
  python3 chromium chromium-driver
  # a clusterable MQTT broker (its MQTT plugin) for the MQTT client's tests
  rabbitmq-server
  # the Debian package and its test: dpkg-deb, dpkg-shlibdeps, lintian, systemd-analyze, adduser
  dpkg-dev lintian systemd adduser
  # promtool and a Prometheus server for the metrics listener's tests
  prometheus
)
# Node.js with npm drives the browser tests; the machine may already carry its own build of it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The mosquitto, rabbitmq-server and prometheus packages may start system services (1883, 5672,
# 9090); the tests start their own on free ports and depend on none of them.

# Browser test driver (uses Debian's chromium; no browser download).
if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm install --no-audit --no-fund)
fi
