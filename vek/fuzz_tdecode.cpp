// Fuzzes packet decoding: any bytes give a record or an error, and a decoded record encodes back
// to the same packet whenever its route and type survive the trip.
#include <cstdlib>
#include <vector>

#include "vek/codec.hpp"
#include "vek/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the label table; the rest is the packet.
  const vek::LabelTable labels = data[0] & 1 ? vek::LabelTable::Compact() : vek::LabelTable::Full();
  std::span<const std::uint8_t> packet(data + 1, size - 1);
  auto [td, err] = vek::TDecode(vek::Bytes::Copy(packet), labels);
  if (err) {
    if (err != vek::CodecErrc::shortPacket && err != vek::CodecErrc::crcMismatch) std::abort();
    return 0;
  }
  if (packet.size() < 4) std::abort();
  // Routes of one hop up to 127 and labelled types re-encode to the same bytes.
  std::size_t routeLen = 0;
  while (packet[routeLen] & 0x80) ++routeLen;
  ++routeLen;
  if (vek::PacketType(packet) != packet[routeLen]) std::abort();
  if (!td.Typ.empty() && labels.Code(td.Typ) == packet[routeLen]) {
    auto again = vek::TEncode(td, labels);
    if (!std::equal(again.begin(), again.end(), packet.begin(), packet.end())) std::abort();
  }
  return 0;
}
