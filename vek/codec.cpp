// CRC-16/MODBUS, route text conversion, packet codec and COBS framing.
#include "vek/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "vek/types.hpp"

namespace vek {
namespace {

using CrcTable = std::array<std::uint16_t, 256>;

// Reflected form of the CRC, low bit first, so bits leave on the right and 0xA001 is folded in
// when a 1 drops out. For i = 1 the steps run 0xA001, 0xF001, 0xD801 and so on to 0xC0C1, which is
// t[1].
constexpr CrcTable makeCrcTable() {
  CrcTable t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Slicing-by-16: slice[k][v] is the CRC contribution of byte v followed by k zero bytes.
constexpr std::array<CrcTable, 16> makeSlices() {
  std::array<CrcTable, 16> s{};
  s[0] = makeCrcTable();
  // Ascending k is required because each row is built from the one before it: an entry is pushed
  // through one more zero byte with the ordinary table step.
  for (int k = 1; k < 16; ++k)
    for (unsigned i = 0; i < 256; ++i)
      s[k][i] = static_cast<std::uint16_t>((s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xFF]);
  return s;
}

constexpr auto slices = makeSlices();

// Writes v (0..255) in decimal; returns the number of digits.
std::size_t putDecimal(char* o, unsigned v) {
  if (v >= 100) {
    o[0] = static_cast<char>('0' + v / 100);
    o[1] = static_cast<char>('0' + v / 10 % 10);
    o[2] = static_cast<char>('0' + v % 10);
    return 3;
  }
  if (v >= 10) {
    o[0] = static_cast<char>('0' + v / 10);
    o[1] = static_cast<char>('0' + v % 10);
    return 2;
  }
  o[0] = static_cast<char>('0' + v);
  return 1;
}

// Appends the route text of `hops` route bytes with bit 7 set, then of the last route byte p[hops]
// when there is one.
void appendRouteText(std::string& s, const std::uint8_t* p, std::size_t hops, bool last) {
  constexpr std::size_t chunk = 60;  // hops per 240-character piece
  for (std::size_t from = 0;; from += chunk) {
    // Worst case per piece is 60 hops of four characters ("127.") plus three digits for the last
    // byte, 243 in all, so the buffer can't overflow.
    char buf[4 * chunk + 4];
    std::size_t o = 0;
    const std::size_t to = std::min(hops, from + chunk);
    for (std::size_t k = from; k < to; ++k) {
      o += putDecimal(buf + o, p[k] - 128u);
      buf[o++] = '.';
    }
    // With hops at 0 or an exact multiple of 60, this still ends the loop without an empty extra
    // piece. When last is false the text keeps its trailing dot, for example "1.2.", and p[hops]
    // isn't read.
    if (to == hops) {
      if (last) o += putDecimal(buf + o, p[hops]);
      s.append(buf, o);
      return;
    }
    s.append(buf, o);
  }
}

// An optionally signed decimal integer; false (with the value clamped at the 64-bit limits when it
// is out of range) when the text is not one.
bool parseInt64(std::string_view s, std::int64_t& out) {
  out = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the magnitude limit depends
  // on the sign.
  const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                  : std::numeric_limits<std::int64_t>::max();
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d > limit without computing a product that could wrap. For
    // 9223372036854775808 the last step compares 922337203685477580 with 922337203685477579 and
    // flags overflow; with a minus sign the limit is one higher and the number is accepted.
    if (overflow || v > (limit - d) / 10) {
      overflow = true;
      // Scanning goes on after an overflow so that a later non-digit still returns false with out
      // at 0 and not at a clamped limit.
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) {
    out = neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return false;
  }
  // Negating in unsigned arithmetic keeps the minimum value, whose magnitude doesn't fit in
  // int64_t, well defined.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// Returns the number of parts that did not parse.
std::size_t appendRoute(std::string_view ch, std::vector<std::uint8_t>& out) {
  // An empty channel encodes like "0": one final route byte, and not counted as invalid.
  if (ch.empty()) {
    out.push_back(0);
    return 0;
  }
  std::size_t invalid = 0;
  std::string_view rest = ch;
  for (;;) {
    auto dot = rest.find('.');
    std::int64_t n;
    // On failure n is 0, or the nearest limit for a number out of range.
    if (!parseInt64(rest.substr(0, dot), n)) ++invalid;
    auto u = static_cast<std::uint64_t>(n);
    if (dot == std::string_view::npos) {
      out.push_back(static_cast<std::uint8_t>(u));
      return invalid;
    }
    // A part followed by a dot gets bit 7 as its "more to come" mark, so "3.7" becomes 0x83 0x07.
    // A trailing dot leaves an empty last part: "3." gives 0x83 0x00 and counts one invalid part.
    out.push_back(static_cast<std::uint8_t>(u + 128));
    rest.remove_prefix(dot + 1);
  }
}

std::size_t appendPacket(const Data& td, const LabelTable& labels, std::vector<std::uint8_t>& out) {
  out.clear();
  // A route has at most one more part than its text has characters (all dots), hence the + 1; the
  // 3 covers the type byte and the two CRC bytes.
  out.reserve(td.Ch.size() + 1 + td.Payload.size() + 3);
  const std::size_t invalid = appendRoute(td.Ch, out);
  out.push_back(labels.Code(td.Typ));
  out.insert(out.end(), td.Payload.begin(), td.Payload.end());
  // The CRC must be taken here, while out holds just route, type and payload. It is then stored
  // low byte first, the order DecodePacket checks.
  std::uint16_t crc = checkSum(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return invalid;
}

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vek codec"; }
  std::string message(int ev) const override {
    switch (static_cast<CodecErrc>(ev)) {
      case CodecErrc::invalidCobs:
        return "invalid COBS frame";
      case CodecErrc::emptyPacket:
        return "empty or wrong packet";
      case CodecErrc::shortPacket:
        return "packet too short for its route, type and checksum";
      case CodecErrc::crcMismatch:
        return "checksum mismatch";
      case CodecErrc::frameTooLong:
        return "frame too long";
    }
    // Reached for values outside the enumeration, since an error code can carry any int.
    return "unknown codec error";
  }
};

// Bytes of the route: up to and including the first byte with bit 7 clear (all of them when none
// has it clear).
std::size_t routeSize(const std::uint8_t* p, std::size_t n) {
  std::size_t hops = 0;
  while (hops < n && (p[hops] & 0x80)) ++hops;
  return hops < n ? hops + 1 : hops;
}

}  // namespace

// The function-local static gives every caller the same category object, which matters because
// error codes are compared by category as well as by value.
const boost::system::error_category& codecCategory() {
  static const Category c;
  return c;
}

const std::array<std::uint16_t, 256> crcTable = makeCrcTable();

// Computes the CRC in blocks of 16, then at most one block of 8, then byte by byte; 29 bytes go as
// 16 + 8 + 5. Empty input returns the start value 0xFFFF.
std::uint16_t checkSum(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFF;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 16) {
    // The running CRC is 16 bits wide, so it affects just the first two bytes of a block. The
    // others are looked up directly, each in the slice numbered by how many bytes follow it in the
    // block.
    std::uint32_t x = crc ^ (p[0] | (std::uint32_t(p[1]) << 8));
    crc = slices[15][x & 0xFF] ^ slices[14][x >> 8] ^ slices[13][p[2]] ^ slices[12][p[3]] ^
          slices[11][p[4]] ^ slices[10][p[5]] ^ slices[9][p[6]] ^ slices[8][p[7]] ^
          slices[7][p[8]] ^ slices[6][p[9]] ^ slices[5][p[10]] ^ slices[4][p[11]] ^
          slices[3][p[12]] ^ slices[2][p[13]] ^ slices[1][p[14]] ^ slices[0][p[15]];
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    std::uint32_t x = crc ^ (p[0] | (std::uint32_t(p[1]) << 8));
    crc = slices[7][x & 0xFF] ^ slices[6][x >> 8] ^ slices[5][p[2]] ^ slices[4][p[3]] ^
          slices[3][p[4]] ^ slices[2][p[5]] ^ slices[1][p[6]] ^ slices[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ crcTable[(crc ^ *p++) & 0xFF];
  return static_cast<std::uint16_t>(crc);
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  // Without this return the size below would wrap around for empty input. Two bytes need 2 * 3 - 1
  // = 5 characters, as in "0A FF".
  if (bytes.empty()) return s;
  s.resize(bytes.size() * 3 - 1);
  char* o = s.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) *o++ = ' ';
    *o++ = digits[bytes[i] >> 4];
    *o++ = digits[bytes[i] & 0xF];
  }
  return s;
}

std::vector<std::uint8_t> Channel2Bytes(std::string_view ch, std::size_t* invalidParts) {
  std::vector<std::uint8_t> out;
  const std::size_t invalid = appendRoute(ch, out);
  if (invalidParts) *invalidParts = invalid;
  return out;
}

std::vector<std::uint8_t> TEncode(const Data& td, const LabelTable& labels,
                                  std::size_t* invalidParts) {
  std::vector<std::uint8_t> out;
  const std::size_t invalid = appendPacket(td, labels, out);
  if (invalidParts) *invalidParts = invalid;
  return out;
}

// On an error the Data half still holds whatever DecodePacket filled in before it stopped.
std::pair<Data, error_code> TDecode(const Bytes& packet, const LabelTable& labels) {
  std::pair<Data, error_code> r;
  r.second = DecodePacket(packet.owner(), packet.span(), labels, r.first);
  return r;
}

// Fills td before verifying the checksum, so after crcMismatch the route, type and payload are set
// but unverified. Route text is appended to td.Ch, and td.Payload is left alone when the packet
// has none, so pass a fresh td.
error_code DecodePacket(std::shared_ptr<const std::uint8_t[]> owner,
                        std::span<const std::uint8_t> packet, const LabelTable& labels, Data& td) {
  const std::uint8_t* p = packet.data();
  const std::size_t n = packet.size();
  std::size_t hops = 0;
  while (hops < n && (p[hops] & 0x80)) ++hops;
  // A route without its last byte, no type byte, or no room for the CRC.
  if (n - hops < 4) {
    // If every byte has bit 7 set, hops equals n and p[hops] would lie past the end; the flag
    // prevents that read.
    appendRouteText(td.Ch, p, hops, hops < n);
    return CodecErrc::shortPacket;
  }
  appendRouteText(td.Ch, p, hops, true);
  std::size_t i = hops + 1;
  td.Typ = labels.Label(p[i++]);
  // Can't go below zero: the check above leaves at least four bytes from p[hops], and the smallest
  // case gives exactly 0.
  const std::size_t len = n - 2 - i;
  if (len) td.Payload = Bytes(std::move(owner), p + i, len);
  const std::uint16_t crc = checkSum({p, n - 2});
  if (p[n - 1] != (crc >> 8) || p[n - 2] != (crc & 0xFF)) return CodecErrc::crcMismatch;
  return {};
}

// Unstuffs the frame into out and parses it there. The payload is built from owner and a pointer
// into out, so owner must keep out's memory alive. packet is set before the checks and is
// therefore valid on failure too.
error_code DecodeFrame(std::span<const std::uint8_t> frame,
                       std::shared_ptr<const std::uint8_t[]> owner, std::uint8_t* out,
                       const LabelTable& labels, Data& td, std::span<const std::uint8_t>& packet) {
  const std::size_t n = CobsDecodeInto(frame, out);
  packet = {out, n};
  if (n == 0 && labels.kind() == LabelTable::Kind::Full) return CodecErrc::invalidCobs;
  if (n < 4) return CodecErrc::emptyPacket;
  return DecodePacket(std::move(owner), packet, labels, td);
}

// The packet must have a byte after its route, as any packet that DecodePacket doesn't reject as
// short has; the index isn't checked.
std::uint8_t PacketType(std::span<const std::uint8_t> packet) {
  return packet[routeSize(packet.data(), packet.size())];
}

// Replaces each zero by a length code and ends with a single 0, so 11 00 22 becomes 02 11 02 22
// 00. out needs CobsMaxEncoded(in.size()) bytes and must not overlap in, because of memcpy.
std::size_t CobsEncodeInto(std::span<const std::uint8_t> in, std::uint8_t* out) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  std::uint8_t* o = out;
  for (;;) {
    // p equals end for empty input and after a trailing zero. Both then emit a final empty block:
    // empty input gives 01 00, a lone zero gives 01 01 00.
    auto* z = p == end ? nullptr
                       : static_cast<const std::uint8_t*>(
                             std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    const bool last = z == nullptr;
    std::size_t len = static_cast<std::size_t>((last ? end : z) - p);
    // A full block carries no zero, so a piece of exactly 254 followed by a zero needs an empty
    // block after it; the last piece does not.
    while (len > 254 || (len == 254 && !last)) {
      *o++ = 0xFF;
      std::memcpy(o, p, 254);
      o += 254;
      p += 254;
      len -= 254;
    }
    *o++ = static_cast<std::uint8_t>(len + 1);
    if (len) std::memcpy(o, p, len);
    o += len;
    p += len;
    if (last) break;
    // Steps over the zero, which the next block's code stands for.
    ++p;
  }
  *o++ = 0;
  return static_cast<std::size_t>(o - out);
}

std::vector<std::uint8_t> CobsEncode(std::span<const std::uint8_t> p) {
  std::vector<std::uint8_t> out(CobsMaxEncoded(p.size()));
  out.resize(CobsEncodeInto(p, out.data()));
  return out;
}

// Returns 0 for malformed input and also for a frame that holds nothing, such as 01 00. Decoding
// stops at the first zero code. The output is always shorter than a non-empty input, so b.size()
// bytes of room are enough.
std::size_t CobsDecodeInto(std::span<const std::uint8_t> b, std::uint8_t* out) {
  const std::uint8_t* p = b.data();
  const std::size_t n = b.size();
  if (n == 0) return 0;
  std::size_t i = 0, o = 0;
  // i < n holds throughout: every block is checked to end before the input does.
  while (p[i] != 0) {
    const std::size_t code = p[i];
    // The byte after the block must exist, as it is the next code or the terminator. Thus 03 11 22
    // without a final 0 is rejected: code 3 against 3 bytes left.
    if (code >= n - i) return 0;
    std::memcpy(out + o, p + i + 1, code - 1);
    o += code - 1;
    i += code;
    // A zero is restored between blocks, but not after a full 255 block, which implies none, nor
    // before the terminator.
    if (code < 255 && p[i] != 0) out[o++] = 0;
  }
  return o;
}

std::optional<std::vector<std::uint8_t>> CobsDecode(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out(b.size());
  std::size_t n = CobsDecodeInto(b, out.data());
  // A length of 0 can't tell an empty message from a bad frame, so both give nullopt.
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

// Adds one frame behind whatever out already holds. packet is scratch space: its old content is
// lost and it ends up with the unstuffed packet.
std::size_t AppendFrame(const Data& td, const LabelTable& labels, std::vector<std::uint8_t>& packet,
                        std::vector<std::uint8_t>& out) {
  const std::size_t invalid = appendPacket(td, labels, packet);
  const std::size_t at = out.size();
  // Grows to the worst case, encodes, then trims. Keeping at as an offset matters because resize
  // may move the buffer.
  out.resize(at + CobsMaxEncoded(packet.size()));
  out.resize(at + CobsEncodeInto(packet, out.data() + at));
  return invalid;
}

std::size_t EncodeFrame(const Data& td, const LabelTable& labels, std::vector<std::uint8_t>& packet,
                        std::vector<std::uint8_t>& frame) {
  // Clearing keeps the capacity, so passing the same vectors again can avoid new allocations.
  frame.clear();
  return AppendFrame(td, labels, packet, frame);
}

std::vector<std::uint8_t> Frame(const Data& td, const LabelTable& labels) {
  std::vector<std::uint8_t> packet, frame;
  // The count of invalid route parts is dropped here; EncodeFrame returns it.
  EncodeFrame(td, labels, packet, frame);
  return frame;
}

}  // namespace vek
