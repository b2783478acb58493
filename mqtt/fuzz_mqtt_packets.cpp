// Fuzz target of the stream decoder: the same packets and the same error come out whether the
// stream is fed whole, a byte at a time or in pieces of varied sizes; a decoded packet written
// out again in the plain form decodes to itself; nothing follows an error.
// The first input byte picks the protocol level (bit 0) and a small bound on packets (bit 1).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mqtt/packets.hpp"
#include "mqtt/test_packets.hpp"

namespace {

using namespace mqtt::test;

Bytes plain(const Seen& s) {
  using mqtt::PacketType;
  switch (s.type) {
    case PacketType::CONNACK:
      return connack(s.sessionPresent, std::uint8_t(s.returnCode));
    case PacketType::PUBLISH:
      return publish(s.topic, s.payload, s.qos, s.packetId, s.dup, s.retain);
    case PacketType::SUBACK:
      return suback(s.packetId, s.returnCodes);
    case PacketType::PINGRESP:
      return pingresp();
    default:
      return ack(s.type, s.packetId);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto level = data[0] & 1 ? mqtt::ProtocolLevel::v31 : mqtt::ProtocolLevel::v311;
  const std::size_t max = data[0] & 2 ? std::size_t(data[0] >> 2) : mqtt::defaultMaxPacket;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  mqtt::Decoder whole(max, level);
  const auto want = decodeSplit(whole, stream, {});

  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  mqtt::Decoder bytewise(max, level);
  if (decodeSplit(bytewise, stream, everyByte) != want) std::abort();

  std::vector<std::size_t> varied;
  std::uint32_t x = std::uint32_t(size) * 2654435761u;
  for (std::size_t at = 0;;) {
    x = x * 1103515245u + 12345u;
    at += 1 + (x >> 16) % 17;
    if (at >= stream.size()) break;
    varied.push_back(at);
  }
  mqtt::Decoder pieces(max, level);
  if (decodeSplit(pieces, stream, varied) != want) std::abort();

  for (std::size_t i = 0; i < want.size(); ++i) {
    const Seen& s = want[i];
    if (s.ec) {
      if (i + 1 != want.size() || s.ec.message().empty() || whole.Error() != s.ec) std::abort();
      continue;
    }
    mqtt::Decoder again(mqtt::defaultMaxPacket, level);
    const auto back = decodeSplit(again, plain(s), {});
    if (back.size() != 1 || !(back[0] == s)) std::abort();
  }
  return 0;
}
