#include <cstdint>
#include <cstdlib>

#include "mqtt/packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mqtt::Decoder d;
  d.Feed(std::span(data, size));
  while (d.Next()) {
  }
  return 0;
}
