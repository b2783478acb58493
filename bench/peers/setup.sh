#!/usr/bin/env bash
# Sets up what bench/compare.sh runs beside the gateways: Node.js and gnuplot from Debian's
# packages, and the peers' npm packages at the exact versions package.json names (Node-RED, ws,
# coap); the versions they pull in are left to npm, and no lock file is kept.
# Idempotent; the test command does not need any of it.
#
#   bash bench/peers/setup.sh
set -euo pipefail
cd "$(dirname "$0")"
need=()
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
command -v cc >/dev/null || need+=(gcc)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${need[@]}"
fi
if [ ! -d node_modules ] || [ package.json -nt node_modules ]; then
  npm install --no-package-lock --no-audit --no-fund --loglevel=error
  touch node_modules
fi
node -e "require('node-red/package.json'); require('ws'); require('coap'); require('coap-packet')"
echo "peers ready: node $(node --version), node-red $(node -p "require('node-red/package.json').version"), ws $(node -p "require('ws/package.json').version"), coap $(node -p "require('coap/package.json').version")"
