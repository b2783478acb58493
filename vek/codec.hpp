// Packet codec (route, type, payload, CRC-16/MODBUS) and COBS framing: pure functions over bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/data.hpp"

namespace vek {

extern const std::array<std::uint16_t, 256> crcTable;
std::uint16_t checkSum(std::span<const std::uint8_t> data);

// Route text to route bytes; unparsable parts are logged and count as 0.
std::vector<std::uint8_t> Channel2Bytes(std::string_view ch);

std::vector<std::uint8_t> TEncode(const Data& td);

// Decodes a packet; the record's payload refers into `packet` (no copy). The error text is empty
// on success.
std::pair<Data, std::string> TDecode(const Bytes& packet);

std::vector<std::uint8_t> CobsEncode(std::span<const std::uint8_t> p);
// `b` is a frame up to and including its zero byte. Absent when invalid or empty.
std::optional<std::vector<std::uint8_t>> CobsDecode(std::span<const std::uint8_t> b);

// The frame of a record: CobsEncode(TEncode(td)). For peers and tests.
std::vector<std::uint8_t> Frame(const Data& td);

// Bytes as two upper-case hexadecimal digits each, separated by single spaces ("% X").
std::string Hex(std::span<const std::uint8_t> bytes);

// Allocation-free forms for the link tasks.

// Largest frame CobsEncode can make of n bytes, zero byte included.
constexpr std::size_t CobsMaxEncoded(std::size_t n) {
  return n + n / 254 + 2;
}
// Writes the frame of p to out (room for CobsMaxEncoded(p.size()) bytes); returns its length.
std::size_t CobsEncodeInto(std::span<const std::uint8_t> p, std::uint8_t* out);
// Decodes into out (room for b.size() bytes); returns the packet length, 0 when absent.
std::size_t CobsDecodeInto(std::span<const std::uint8_t> b, std::uint8_t* out);
// TDecode for a packet in a buffer of its own: the payload takes over `owner` instead of sharing
// it. False, with the error text in err, where TDecode returns an error.
bool DecodePacket(std::shared_ptr<const std::uint8_t[]> owner, std::span<const std::uint8_t> packet,
                  Data& td, std::string& err);
// Replaces `frame` with the frame of td, using `packet` as scratch space.
void EncodeFrame(const Data& td, std::vector<std::uint8_t>& packet,
                 std::vector<std::uint8_t>& frame);
// Appends the frame of td to `out`, using `packet` as scratch space.
void AppendFrame(const Data& td, std::vector<std::uint8_t>& packet, std::vector<std::uint8_t>& out);

}  // namespace vek
