// Packet codec, CRC, route text and COBS framing: tables of cases from the bus format.
#include "vek/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vek/capture.hpp"
#include "vek/types.hpp"

namespace vek {
namespace {

using B = std::vector<std::uint8_t>;

// Keeps a text's length, without a terminating zero, so "123456789" gives nine bytes.
B bytes(std::string_view s) {
  return B(s.begin(), s.end());
}

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n non-zero bytes 1, 2, ... 255, 1, 2, ...
B run(std::size_t n) {
  B out(n);
  // No byte is ever zero, so COBS finds nothing to split on except block length. Index 254 gives
  // 255 and index 255 wraps to 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 255 + 1);
  return out;
}

B withCrc(B p) {
  // The sum is taken before the two bytes are appended, since it must not cover itself. It goes
  // out low byte first: 0x7456 becomes 56 74.
  auto crc = checkSum(p);
  p.push_back(crc & 0xFF);
  p.push_back(crc >> 8);
  return p;
}

// Bytes [from, to) of run(to).
B slice(std::size_t from, std::size_t to) {
  // Needs from <= to. The values continue the run instead of restarting at 1: slice(254, 255) is
  // the single byte FF.
  B r = run(to);
  return B(r.begin() + static_cast<std::ptrdiff_t>(from), r.end());
}

Bytes own(const B& b) {
  // The codec decodes out of a shared buffer, so the test bytes are first copied into one that the
  // decoded record can keep alive.
  return Bytes::Copy(std::span<const std::uint8_t>(b));
}

const LabelTable full = LabelTable::Full();
const LabelTable compact = LabelTable::Compact();

// Restores the Verbose switch after each test.
class Codec : public ::testing::Test {
 protected:
  // Also runs when a fatal assertion leaves the test body early, so a switched-on flag cannot leak
  // into the next test.
  void TearDown() override { Verbose = false; }
};

// The empty input shows the start value FFFF and that nothing is applied at the end. For the byte
// 00 the table index is FF ^ 00 = 255, and 00FF ^ crcTable[255] = 00FF ^ 4040 = 40BF.
TEST_F(Codec, CrcCheckValues) {
  struct Case {
    B data;
    std::uint16_t crc;
  } cases[] = {
      {bytes("123456789"), 0x4B37},
      {{}, 0xFFFF},
      {{0x00}, 0x40BF},
      {{0x81, 0x03, 0x02, 0x68, 0x69}, 0x7456},
  };
  for (const auto& c : cases) EXPECT_EQ(checkSum(c.data), c.crc) << Hex(c.data);
}

// Entry i is what eight shift steps make of i. 128 shifts down to 1 in seven steps, and the eighth
// drops that bit and XORs in A001.
TEST_F(Codec, CrcTableEntries) {
  const std::pair<int, std::uint16_t> entries[] = {{0, 0x0000}, {1, 0xC0C1},   {2, 0xC181},
                                                   {3, 0x0140}, {128, 0xA001}, {255, 0x4040}};
  for (auto [i, v] : entries) EXPECT_EQ(crcTable[i], v) << "entry " << i;
}

// The table-driven CRC against the bitwise definition, over every length that exercises the
// eight-byte fast path and its tail, and over unaligned starts.
TEST_F(Codec, CrcMatchesBitwiseDefinition) {
  // The fixed seed gives the same bytes on every run, so a reported length and offset can be
  // reproduced.
  std::mt19937 rng(7);
  B all(100);
  for (auto& b : all) b = static_cast<std::uint8_t>(rng());
  for (std::size_t off = 0; off < 3; ++off)
    for (std::size_t len = 0; len + off <= 80; ++len) {
      std::span<const std::uint8_t> d(all.data() + off, len);
      std::uint16_t crc = 0xFFFF;
      for (auto b : d) {
        crc ^= b;
        // Works from the low bit up: a set bit is shifted out and A001 is XORed in, otherwise the
        // value is only shifted.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
      }
      EXPECT_EQ(checkSum(d), crc) << "length " << len << " offset " << off;
    }
}

TEST_F(Codec, Hex) {
  EXPECT_EQ(Hex(B{}), "");
  EXPECT_EQ(Hex(B{0x00}), "00");
  EXPECT_EQ(Hex(B{0x0A, 0xFF, 0x10}), "0A FF 10");
}

// Records to packets and frames, and the frames back to the same records.
TEST_F(Codec, PacketAndFrameExamples) {
  struct Case {
    Data td;
    B packet;
    // Empty means the frame is not spelled out; it is then checked only against CobsEncode of the
    // packet.
    B frame;
  } cases[] = {
      {{"1.3", "text", Bytes::Copy(std::string_view("hi"))},
       {0x81, 0x03, 0x02, 0x68, 0x69, 0x56, 0x74},
       {0x08, 0x81, 0x03, 0x02, 0x68, 0x69, 0x56, 0x74, 0x00}},
      {{"0", "raw", {}}, withCrc({0x00, 0x01}), {}},
      {{"1.3.4", "coap", Bytes::Copy(B{0x00, 0x00})}, withCrc({0x81, 0x83, 0x04, 0x21, 0, 0}), {}},
      {{"127.0.127", "error", Bytes::Copy(run(300))},
       withCrc(cat({{0xFF, 0x80, 0x7F, 0x7F}, run(300)})),
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.td.Ch);
    // Each route byte but the last carries bit 7: 1.3.4 becomes 81 83 04. The type code, payload
    // and CRC follow.
    auto packet = TEncode(c.td, full);
    EXPECT_EQ(packet, c.packet);
    auto frame = Frame(c.td, full);
    if (!c.frame.empty()) {
      EXPECT_EQ(frame, c.frame);
    }
    EXPECT_EQ(frame, CobsEncode(packet));
    auto decoded = CobsDecode(frame);
    // Must be fatal: the next lines dereference the optional.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, packet);
    auto [td, err] = TDecode(own(*decoded), full);
    EXPECT_FALSE(err);
    // Payloads compare by content, so it does not matter that the two records refer to different
    // buffers.
    EXPECT_EQ(td, c.td);
  }
}

// The payload of a decoded record refers into the packet buffer instead of copying it.
TEST_F(Codec, PayloadSharesPacketBuffer) {
  Bytes packet = own(withCrc({0x01, 0x02, 0xAA, 0xBB}));
  auto [td, err] = TDecode(packet, full);
  ASSERT_FALSE(err);
  // One route byte and one type byte come first, so the payload starts at offset 2. Of the six
  // bytes, the last two are the CRC, which leaves AA BB.
  EXPECT_EQ(td.Payload.data(), packet.data() + 2);
  EXPECT_EQ(td.Payload.size(), 2u);
  // The record shares ownership, so its payload stays valid after the packet object is gone.
  EXPECT_EQ(td.Payload.owner(), packet.owner());
}

struct RouteCase {
  std::string ch;
  B route;
  int invalidParts;
  // The text the route decodes to, which need not be the text sent ("007" returns as "7"). Empty
  // skips the decode checks for that case.
  std::string decodedAs;
};

TEST_F(Codec, RouteTexts) {
  const RouteCase cases[] = {
      {"", {0x00}, 0, "0"},
      {"0", {0x00}, 0, "0"},
      {"1.3.4", {0x81, 0x83, 0x04}, 0, "1.3.4"},
      {"127.127", {0xFF, 0x7F}, 0, "127.127"},
      {"+5", {0x05}, 0, "5"},
      {"007", {0x07}, 0, "7"},
      {"1..2", {0x81, 0x80, 0x02}, 1, "1.0.2"},
      {"5.", {0x85, 0x00}, 1, "5.0"},
      {".", {0x80, 0x00}, 2, "0.0"},
      {"abc", {0x00}, 1, "0"},
      {"1.x.y", {0x81, 0x80, 0x00}, 2, "1.0.0"},
      {"-", {0x00}, 1, "0"},
      {"+", {0x00}, 1, "0"},
      {" 1", {0x00}, 1, "0"},
      {"1e2", {0x00}, 1, "0"},
      {"0x10", {0x00}, 1, "0"},
      // Out of 0..127: reduced, not rejected.
      {"-1", {0xFF}, 0, ""},
      {"-1.2", {0x7F, 0x02}, 0, "127"},
      {"128.1", {0x00, 0x01}, 0, "0"},
      {"256", {0x00}, 0, "0"},
      // Beyond 64 bits: logged, and counts as the nearest limit (low byte FF or 00).
      {"99999999999999999999", {0xFF}, 1, ""},
      {"-99999999999999999999", {0x00}, 1, "0"},
      {"9223372036854775807", {0xFF}, 0, ""},
      {"9223372036854775808", {0xFF}, 1, ""},
      {"-9223372036854775808", {0x00}, 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.ch + '"');
    FdCapture log(STDERR_FILENO);
    std::size_t invalid = 99;
    auto route = Channel2Bytes(c.ch, &invalid);
    EXPECT_EQ(route, c.route);
    EXPECT_EQ(invalid, static_cast<std::size_t>(c.invalidParts));
    EXPECT_EQ(log.Text(), "") << "the codec prints nothing; the program reports";
    // The packet encoder counts the same parts.
    std::size_t inPacket = 99;
    TEncode(Data{c.ch, "text", {}}, full, &inPacket);
    EXPECT_EQ(inPacket, invalid);
    // A route whose last byte has bit 7 set does not end there: the decoded route differs.
    auto [td, err] = TDecode(own(withCrc(cat({route, {0x02, 0x41}}))), full);
    if (!c.decodedAs.empty()) {
      EXPECT_FALSE(err);
      EXPECT_EQ(td.Ch, c.decodedAs);
    }
  }
}

// Routes longer than any buffer inside the codec.
TEST_F(Codec, LongRoutesRoundTrip) {
  for (int hops : {59, 60, 61, 119, 120, 121, 300}) {
    std::string ch;
    for (int k = 0; k < hops; ++k) {
      if (k) ch.push_back('.');
      // Values stay within 0..127 (0, 37, 74, 111, 20, ...) and are written without leading zeros,
      // so the decoded text can equal the original exactly.
      ch.append(std::to_string((k * 37) % 128));
    }
    Data td{ch, "raw", Bytes::Copy(std::string_view("x"))};
    auto packet = TEncode(td, full);
    // One byte per hop, plus one type byte, one payload byte and two CRC bytes.
    EXPECT_EQ(packet.size(), static_cast<std::size_t>(hops) + 4);
    auto [got, err] = TDecode(own(packet), full);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, td) << hops;
  }
}

// Route 200 as the last part gives C8, which has bit 7 set: the route swallows the type byte.
TEST_F(Codec, LastRouteByteWithBit7) {
  Data sent{"200", "text", Bytes::Copy(std::string_view("ab"))};
  auto packet = TEncode(sent, full);
  EXPECT_EQ(packet[0], 0xC8);
  // The bytes are C8 02 61 62 and the CRC. C8 reads as 72 with more to follow, 02 ends the route,
  // 61 becomes the type code and only 62 is left as payload. The CRC still matches, so no error is
  // reported.
  auto [td, err] = TDecode(own(packet), full);
  EXPECT_FALSE(err);
  EXPECT_EQ(td.Ch, "72.2");
  EXPECT_NE(td.Typ, "text");
}

// An unlabelled type code decodes with Typ empty and goes back out as 127 (Full) or 255 (Compact).
TEST_F(Codec, UnlabelledTypeCode) {
  for (auto [labels, out] : {std::pair{full, 127}, std::pair{compact, 255}}) {
    auto [td, err] = TDecode(own(withCrc({0x04, 0x03, 0x10})), labels);
    EXPECT_FALSE(err);
    EXPECT_EQ(td, (Data{"4", "", Bytes::Copy(B{0x10})}));
    // The record keeps only the label, so the original code 3 is lost on the way back out.
    EXPECT_EQ(TEncode(td, labels), withCrc({0x04, static_cast<std::uint8_t>(out), 0x10}));
    // Labels are matched with case: "Text" is not "text". An empty route goes out as the single
    // byte 00.
    EXPECT_EQ(TEncode({"", "Text", {}}, labels), withCrc({0x00, static_cast<std::uint8_t>(out)}));
  }
  // Code 22 has the label CWB in the full table but none in the compact one.
  auto [td, err] = TDecode(own(withCrc({0x01, 22})), compact);
  EXPECT_EQ(td.Typ, "");
}

// Labels a table holds and the other does not: each table decodes and encodes with its own, also
// when both are used side by side.
TEST_F(Codec, TwoTablesSideBySide) {
  struct Case {
    std::uint8_t code;
    // An empty string means that table has no label for the code.
    std::string full, compact;
  } cases[] = {{18, "bline2", ""}, {22, "CWB", ""}, {255, "unknown", ""}, {33, "coap", "coap"}};
  for (const auto& c : cases) {
    const Bytes packet = own(withCrc({0x05, c.code, 0x61}));
    auto [a, aerr] = TDecode(packet, full);
    auto [b, berr] = TDecode(packet, compact);
    auto [a2, a2err] = TDecode(packet, full);
    EXPECT_FALSE(aerr || berr || a2err);
    EXPECT_EQ(a.Typ, c.full) << int(c.code);
    EXPECT_EQ(b.Typ, c.compact) << int(c.code);
    EXPECT_EQ(a2.Typ, c.full) << int(c.code) << ": the compact table left the full one alone";
    EXPECT_EQ(TEncode(a, full), withCrc({0x05, c.code, 0x61}));
    // A label the compact table lacks goes out as the unknown code; coap is held by both tables
    // and keeps 33.
    const std::uint8_t back = c.compact.empty() ? TypUnknown : c.code;
    EXPECT_EQ(TEncode(a, compact), withCrc({0x05, back, 0x61}));
  }
}

// Packets too short for their own layout are errors, never records and never a crash.
TEST_F(Codec, ShortPackets) {
  // The smallest packet is four bytes: route, type and two for the CRC. Each further route byte
  // raises that by one, so 81 02 AA BB is one byte short. The length has to be judged before the
  // CRC, or these would report a mismatch.
  const B cases[] = {
      {},
      {0x01},
      {0x01, 0x02},
      {0x01, 0x02, 0x03},
      {0x81, 0x82, 0x83, 0x04},        // route only, no type byte
      {0x81, 0x02, 0xAA, 0xBB},        // two-byte route, type byte, one byte left
      {0x81, 0x82, 0x83, 0x84, 0x85},  // route that never ends
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x81, 0x82, 0x03, 0x04, 0x05},
  };
  for (const auto& p : cases) {
    FdCapture out(STDOUT_FILENO), log(STDERR_FILENO);
    auto [td, err] = TDecode(own(p), full);
    EXPECT_EQ(err, CodecErrc::shortPacket) << Hex(p);
    EXPECT_EQ(out.Text() + log.Text(), "") << "the codec prints nothing";
  }
}

TEST_F(Codec, CrcErrors) {
  B good = withCrc({0x81, 0x03, 0x02, 0x68, 0x69});
  B swapped = good;
  // Indexes 5 and 6 are the CRC bytes, so the packet now ends in 74 56, high byte first.
  std::swap(swapped[5], swapped[6]);
  B flipped = good;
  flipped[3] ^= 0x01;
  struct Case {
    B packet;
    // A CRC mismatch still returns the parsed fields next to the error. In the last case 0x31 is
    // route 49, 0x32 has no label, and the stored 0000 differs from 4B37.
    Data fields;
  } cases[] = {
      {swapped, {"1.3", "text", Bytes::Copy(B{0x68, 0x69})}},
      {flipped, {"1.3", "text", Bytes::Copy(B{0x69, 0x69})}},
      {{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x00, 0x00},
       {"49", "", Bytes::Copy(std::string_view("3456789"))}},
  };
  for (const auto& c : cases) {
    FdCapture out(STDOUT_FILENO), log(STDERR_FILENO);
    // Switched on to show that the decoder stays silent even in verbose mode.
    Verbose = true;
    auto [td, err] = TDecode(own(c.packet), full);
    Verbose = false;
    EXPECT_EQ(out.Text() + log.Text(), "") << "nothing is printed on a CRC error";
    EXPECT_EQ(err, CodecErrc::crcMismatch);
    EXPECT_EQ(td, c.fields);
  }
}

// A code byte is one more than the number of non-zero bytes after it, so 253 bytes give FE. FF
// stands for 254 bytes with no zero implied. A zero after such a block therefore needs its own 01,
// and another 01 opens the empty rest.
TEST_F(Codec, CobsEncodeBoundaries) {
  struct Case {
    std::string name;
    B in, out;
  } cases[] = {
      {"empty", {}, {0x01, 0x00}},
      {"zero", {0x00}, {0x01, 0x01, 0x00}},
      {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01, 0x00}},
      {"leading zero", {0x00, 0x41}, {0x01, 0x02, 0x41, 0x00}},
      {"trailing zero", {0x41, 0x00}, {0x02, 0x41, 0x01, 0x00}},
      {"253", run(253), cat({{0xFE}, run(253), {0x00}})},
      {"254", run(254), cat({{0xFF}, run(254), {0x00}})},
      {"255", run(255), cat({{0xFF}, run(254), {0x02}, slice(254, 255), {0x00}})},
      {"253 then zero", cat({run(253), {0x00}}), cat({{0xFE}, run(253), {0x01, 0x00}})},
      {"254 then zero", cat({run(254), {0x00}}), cat({{0xFF}, run(254), {0x01, 0x01, 0x00}})},
      {"254 then 00 07", cat({run(254), {0x00, 0x07}}),
       cat({{0xFF}, run(254), {0x01, 0x02, 0x07, 0x00}})},
      {"255 then zero", cat({run(255), {0x00}}),
       cat({{0xFF}, run(254), {0x02}, slice(254, 255), {0x01, 0x00}})},
      {"508", run(508), cat({{0xFF}, run(254), {0xFF}, slice(254, 508), {0x00}})},
      {"508 then zero", cat({run(508), {0x00}}),
       cat({{0xFF}, run(254), {0xFF}, slice(254, 508), {0x01, 0x01, 0x00}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = CobsEncode(c.in);
    EXPECT_EQ(frame, c.out);
    EXPECT_LE(frame.size(), CobsMaxEncoded(c.in.size()));
    auto back = CobsDecode(frame);
    // Empty input is the one case that does not come back: its frame 01 00 is rejected by the
    // decoder.
    if (c.in.empty()) {
      EXPECT_FALSE(back);
    } else {
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.in);
    }
  }
}

// A block below FF implies a zero after it, except the last one: 02 41 01 00 gives 41 00. After FF
// nothing is inserted, so the 07 follows the run directly. A missing terminator or a block that
// reaches past the data gives no result.
TEST_F(Codec, CobsDecodeCases) {
  struct Case {
    std::string name;
    B in;
    std::optional<B> out;
  } cases[] = {
      {"empty input", {}, std::nullopt},
      {"single zero", {0x00}, std::nullopt},
      {"empty block", {0x01, 0x00}, std::nullopt},
      {"two empty blocks", {0x01, 0x01, 0x00}, B{0x00}},
      {"block past the end", {0x03, 0x41, 0x00}, std::nullopt},
      {"block ends at the zero", {0x02, 0x41, 0x00}, B{0x41}},
      {"zero between blocks", {0x02, 0x41, 0x01, 0x00}, B{0x41, 0x00}},
      {"two blocks", {0x02, 0x41, 0x02, 0x42, 0x00}, B{0x41, 0x00, 0x42}},
      {"no zero byte", {0x02, 0x41}, std::nullopt},
      {"code byte last", {0x02, 0x41, 0x05}, std::nullopt},
      {"full block then more", cat({{0xFF}, run(254), {0x02, 0x07, 0x00}}),
       cat({run(254), {0x07}})},
      {"full block claims too much", cat({{0xFF}, run(253), {0x00}}), std::nullopt},
      {"255 code at the end", {0xFF, 0x00}, std::nullopt},
      // Bytes after the terminating code byte are ignored.
      {"stops at zero code", {0x02, 0x41, 0x00, 0x05, 0x06}, B{0x41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CobsDecode(c.in), c.out);
  }
}

// Random inputs with many zeros and long runs round-trip exactly.
TEST_F(Codec, CobsRoundTrip) {
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) {
    // At least one byte, because an empty input does not round-trip.
    B in(rng() % 1200 + 1);
    // Ranges from 1, which makes the whole input zeros, to 300, where runs longer than a 254-byte
    // block can occur.
    const unsigned zeroEvery = rng() % 300 + 1;
    // The second draw is 1..255, so zeros come only from the first and their density follows
    // zeroEvery.
    for (auto& b : in) b = rng() % zeroEvery == 0 ? 0 : static_cast<std::uint8_t>(rng() % 255 + 1);
    auto frame = CobsEncode(in);
    EXPECT_EQ(frame.back(), 0);
    // The terminator must be the only zero, since a reader finds the end of a frame by it.
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 1);
    auto back = CobsDecode(frame);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, in);
  }
}

}  // namespace
}  // namespace vek
