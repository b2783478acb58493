#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 60), starting from its seed corpus. Findings land in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzz_all
mkdir -p build/fuzz/findings
for bin in $(find build/fuzz -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$bin")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$name" ] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "-- $name ($secs s)"
  "$bin" -max_total_time="$secs" -max_len=4096 -artifact_prefix=build/fuzz/findings/"$name"- \
    "$corpus" 2>&1 | tail -n 3
done
