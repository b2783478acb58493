// Test support for the packet codec: what a broker sends, encoded the plain way, and decoded
// packets as values that own their bytes (for comparing runs of the decoder).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mqtt/packets.hpp"

namespace mqtt::test {

using Bytes = std::vector<std::uint8_t>;

inline void putLength(Bytes& out, std::size_t n) {
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
}

// A packet of the given first byte and body.
inline Bytes packet(std::uint8_t first, const Bytes& body) {
  Bytes out{first};
  putLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes connack(bool sessionPresent, std::uint8_t code) {
  return packet(0x20, {std::uint8_t(sessionPresent ? 1 : 0), code});
}
inline Bytes ack(PacketType t, std::uint16_t id) {
  const std::uint8_t flags = t == PacketType::PUBREL ? 0x2 : 0;
  return packet(std::uint8_t(unsigned(t) << 4 | flags), {std::uint8_t(id >> 8), std::uint8_t(id)});
}
inline Bytes suback(std::uint16_t id, const Bytes& codes) {
  Bytes body{std::uint8_t(id >> 8), std::uint8_t(id)};
  body.insert(body.end(), codes.begin(), codes.end());
  return packet(0x90, body);
}
inline Bytes pingresp() {
  return {0xD0, 0x00};
}
// A broker's PUBLISH, written without the client encoder's checks.
inline Bytes publish(std::string_view topic, const Bytes& payload, std::uint8_t qos = 0,
                     std::uint16_t id = 0, bool dup = false, bool retain = false) {
  Bytes body{std::uint8_t(topic.size() >> 8), std::uint8_t(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  if (qos > 0) {
    body.push_back(std::uint8_t(id >> 8));
    body.push_back(std::uint8_t(id));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return packet(std::uint8_t(0x30 | (dup ? 8 : 0) | qos << 1 | (retain ? 1 : 0)), body);
}

// A decoded packet, or an error, owning its bytes.
struct Seen {
  error_code ec{};
  PacketType type{};
  std::uint8_t flags = 0;
  std::uint16_t packetId = 0;
  bool sessionPresent = false;
  ConnectReturn returnCode{};
  std::uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
  std::string topic{};
  Bytes payload{};
  Bytes returnCodes{};

  friend bool operator==(const Seen&, const Seen&) = default;
};

inline Seen seen(const Packet& p) {
  Seen s;
  s.type = p.type;
  s.flags = p.flags;
  s.packetId = p.packetId;
  s.sessionPresent = p.sessionPresent;
  s.returnCode = p.returnCode;
  s.qos = p.qos;
  s.dup = p.dup;
  s.retain = p.retain;
  s.topic = std::string(p.topic);
  s.payload.assign(p.payload.begin(), p.payload.end());
  s.returnCodes.assign(p.returnCodes.begin(), p.returnCodes.end());
  return s;
}

// Everything the decoder yields for the stream fed in pieces that end at the given offsets
// (ascending, within the stream; the last piece runs to the end).
inline std::vector<Seen> decodeSplit(Decoder& d, std::span<const std::uint8_t> stream,
                                     std::span<const std::size_t> cuts) {
  std::vector<Seen> out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    d.Feed(stream.subspan(from, to - from));
    from = to;
    while (auto r = d.Next()) {
      if (*r)
        out.push_back(seen(**r));
      else
        out.push_back(Seen{.ec = r->error()});
    }
  };
  for (std::size_t c : cuts) feed(c);
  feed(stream.size());
  return out;
}

}  // namespace mqtt::test
