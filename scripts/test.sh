#!/usr/bin/env bash
# Sets up the machine, builds Release and runs every test; short fuzz runs; then the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

echo "== Release build and all tests"
cmake --preset release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300

echo "== Fuzz targets, short bounded runs"
bash scripts/fuzz.sh 20

echo "== ASan+UBSan build, unit tests"
cmake --preset asan
cmake --build build/asan -j "$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 300

echo "== TSan build, queue and link tests"
cmake --preset tsan
cmake --build build/tsan -j "$jobs" --target vek_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/vek/vek_tests

echo "== all tests passed"
