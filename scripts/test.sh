#!/usr/bin/env bash
# Sets up the machine, builds Release and runs every test; short fuzz runs; then the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer; the queue, the link tasks, the MQTT
# client and vekmqtt under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

echo "== Formatting"
bash scripts/check_format.sh

echo "== Release build and all tests"
cmake --preset release
cmake --build build/release -j "$jobs"
# The Debian package, for the `package` test (which installs it: CI runs as root).
bash scripts/package.sh build/release
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300

echo "== Fuzz targets, short bounded runs"
bash scripts/fuzz.sh 20

echo "== ASan+UBSan build, unit tests"
cmake --preset asan
cmake --build build/asan -j "$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 300

echo "== TSan build, queue and link tests, the MQTT client and vekmqtt"
cmake --preset tsan
cmake --build build/tsan -j "$jobs" --target vek_tests mqtt_tests vekmqtt vekmqtt_tests \
  vekmqtt_blackbox vekmqtt_peers_blackbox
export TSAN_OPTIONS=halt_on_error=1
build/tsan/vek/vek_tests
ctest --test-dir build/tsan/mqtt --output-on-failure --timeout 300
ctest --test-dir build/tsan/vekmqtt --output-on-failure --timeout 300
ctest --test-dir build/tsan/tests/vekmqtt --output-on-failure --timeout 300
unset TSAN_OPTIONS

echo "== all tests passed"
