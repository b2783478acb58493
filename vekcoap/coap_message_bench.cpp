// Cost of the pure per-request work: parsing, the channel-in-path rule, encoding.
#include <benchmark/benchmark.h>

#include "vekcoap/channel_path.hpp"
#include "vekcoap/coap_message.hpp"
#include "vekcoap/gateway.hpp"

namespace {

// Builds a GET with a 4-byte token, two path values and an Observe option. The result of Encode is
// dereferenced unchecked, which holds because the token stays within 8 bytes and the values are
// short.
std::vector<std::uint8_t> request() {
  coap::Message m;
  m.type = coap::Confirmable;
  m.code = coap::GET;
  m.messageID = 4711;
  m.token = "\x01\x02\x03\x04";
  m.SetValues(coap::UriPath, {"1.3.4", "temp"});
  m.SetUint(coap::Observe, 0);
  return *coap::Encode(m);
}

void BM_Parse(benchmark::State& state) {
  auto wire = request();
  for (auto _ : state) benchmark::DoNotOptimize(coap::Parse(wire));
}
BENCHMARK(BM_Parse);

// Parsing stays inside the loop, so its cost counts in each pass.
void BM_ParseRouteEncode(benchmark::State& state) {
  auto wire = request();
  for (auto _ : state) {
    auto m = coap::Parse(wire);
    auto route = vekcoap::TakeChannel(*m);
    benchmark::DoNotOptimize(route);
    benchmark::DoNotOptimize(vekcoap::EncodeOrDie(*m));
  }
}
BENCHMARK(BM_ParseRouteEncode);

}  // namespace

BENCHMARK_MAIN();
