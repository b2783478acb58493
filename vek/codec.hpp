// Packet codec (route, type, payload, CRC-16/MODBUS) and COBS framing: pure functions over bytes.
#pragma once

#include <array>
#include <boost/system/error_code.hpp>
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
#include "vek/types.hpp"

namespace vek {

using boost::system::error_code;

// Why a frame or a packet gives no record. The codec only reports; the link reader prints the
// line of each (see link.cpp) and counts it.
enum class CodecErrc {
  invalidCobs = 1,  // the frame is not valid COBS, or decodes to nothing
  emptyPacket,      // the frame decodes to 1 to 3 bytes (with the Compact table, also invalidCobs)
  shortPacket,      // the packet is too short for its route, type byte and checksum
  crcMismatch,      // the checksum does not match
  frameTooLong,     // a frame longer than the reader's bound (frames.hpp)
};

const boost::system::error_category& codecCategory();
inline error_code make_error_code(CodecErrc e) {
  return {static_cast<int>(e), codecCategory()};
}

}  // namespace vek

template <>
struct boost::system::is_error_code_enum<vek::CodecErrc> : std::true_type {};

namespace vek {

extern const std::array<std::uint16_t, 256> crcTable;
std::uint16_t checkSum(std::span<const std::uint8_t> data);

// Route text to route bytes. A part that does not parse counts as 0 (a number beyond 64 bits as
// the nearest limit); `invalidParts`, when given, is set to how many did not. The codec prints
// nothing: a program reports them with ReportInvalidRoute (link.hpp), one line each.
std::vector<std::uint8_t> Channel2Bytes(std::string_view ch, std::size_t* invalidParts = nullptr);

// The packet of a record; its type code is the code of td.Typ in `labels`. `invalidParts` as for
// Channel2Bytes.
std::vector<std::uint8_t> TEncode(const Data& td, const LabelTable& labels,
                                  std::size_t* invalidParts = nullptr);

// Decodes a packet, its type label from `labels`; the record's payload refers into `packet` (no
// copy). The error is shortPacket or crcMismatch, empty on success; on crcMismatch the record holds
// what was decoded.
std::pair<Data, error_code> TDecode(const Bytes& packet, const LabelTable& labels);

std::vector<std::uint8_t> CobsEncode(std::span<const std::uint8_t> p);
// `b` is a frame up to and including its zero byte. Absent when invalid or empty.
std::optional<std::vector<std::uint8_t>> CobsDecode(std::span<const std::uint8_t> b);

// The frame of a record: CobsEncode(TEncode(td, labels)). For peers and tests.
std::vector<std::uint8_t> Frame(const Data& td, const LabelTable& labels);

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
// it. Returns what TDecode returns as its error.
error_code DecodePacket(std::shared_ptr<const std::uint8_t[]> owner,
                        std::span<const std::uint8_t> packet, const LabelTable& labels, Data& td);
// The reader's whole step for one frame (its zero byte included): COBS into `out` (room for
// frame.size() bytes, kept alive by `owner`), then DecodePacket. `packet` is set to the decoded
// bytes (empty for invalidCobs). Errors: invalidCobs (emptyPacket with the Compact table),
// emptyPacket, shortPacket, crcMismatch.
error_code DecodeFrame(std::span<const std::uint8_t> frame,
                       std::shared_ptr<const std::uint8_t[]> owner, std::uint8_t* out,
                       const LabelTable& labels, Data& td, std::span<const std::uint8_t>& packet);
// The type code of a packet that DecodePacket accepted.
std::uint8_t PacketType(std::span<const std::uint8_t> packet);

// Replaces `frame` with the frame of td, using `packet` as scratch space. Returns the number of
// route parts that did not parse (Channel2Bytes).
std::size_t EncodeFrame(const Data& td, const LabelTable& labels, std::vector<std::uint8_t>& packet,
                        std::vector<std::uint8_t>& frame);
// Appends the frame of td to `out`, using `packet` as scratch space. Returns what EncodeFrame does.
std::size_t AppendFrame(const Data& td, const LabelTable& labels, std::vector<std::uint8_t>& packet,
                        std::vector<std::uint8_t>& out);

}  // namespace vek
