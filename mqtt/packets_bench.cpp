// Cost of the per-publication codec work: the header of an outgoing PUBLISH (its payload goes
// out by a gathered write) and the decoding of an incoming one.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "mqtt/packets.hpp"

namespace {

const std::array<std::uint8_t, 16> payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_EncodePublishHeader(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  const mqtt::PublishHeader h{.topic = "kivo/r/text/1.3.4", .qos = 1, .packetId = 4711};
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(mqtt::AppendPublishHeader(out, h, payload.size()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodePublishHeader);

void BM_EncodePublishWhole(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  const mqtt::PublishHeader h{.topic = "kivo/r/text/1.3.4", .qos = 1, .packetId = 4711};
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(mqtt::AppendPublish(out, h, payload));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodePublishWhole);

std::vector<std::uint8_t> incoming(std::size_t n) {
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < n; ++i)
    (void)mqtt::AppendPublish(wire, {.topic = "kivo/t/coap/2.1", .qos = 1, .packetId = 7}, payload);
  return wire;
}

// One PUBLISH per read.
void BM_DecodePublish(benchmark::State& state) {
  const auto wire = incoming(1);
  mqtt::Decoder d;
  for (auto _ : state) {
    d.Feed(wire);
    auto p = d.Next();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(d.Next());
  }
}
BENCHMARK(BM_DecodePublish);

// 64 PUBLISH packets per read, split at an odd place; time per packet.
void BM_DecodePublishStream(benchmark::State& state) {
  const auto wire = incoming(64);
  const std::size_t cut = wire.size() / 2 + 3;
  mqtt::Decoder d;
  for (auto _ : state) {
    d.Feed(std::span(wire).first(cut));
    while (auto p = d.Next()) benchmark::DoNotOptimize(p);
    d.Feed(std::span(wire).subspan(cut));
    while (auto p = d.Next()) benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_DecodePublishStream);

}  // namespace

BENCHMARK_MAIN();
