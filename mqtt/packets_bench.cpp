// Cost of the per-publication codec work.
#include <benchmark/benchmark.h>

#include "mqtt/packets.hpp"

BENCHMARK_MAIN();
