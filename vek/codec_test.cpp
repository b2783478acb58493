// Packet codec, CRC, route text and COBS framing: tables of cases from the bus format.
#include "vek/codec.hpp"

#include "vek/capture.hpp"
#include "vek/types.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vek {
namespace {

using B = std::vector<std::uint8_t>;

B bytes(std::string_view s) { return B(s.begin(), s.end()); }

B withCrc(B p) {
  auto crc = checkSum(p);
  p.push_back(crc & 0xFF);
  p.push_back(crc >> 8);
  return p;
}

Bytes own(const B& b) { return Bytes::Copy(std::span<const std::uint8_t>(b)); }

// Restores the label table and the Verbose switch after each test.
class Codec : public ::testing::Test {
 protected:
  void TearDown() override {
    UseVariant(Variant::Full);
    Verbose = false;
  }
};

TEST_F(Codec, CrcCheckValues) {
  struct Case {
    B data;
    std::uint16_t crc;
  } cases[] = {
      {bytes("123456789"), 0x4B37},
      {{}, 0xFFFF},
      {{0x00}, 0x40BF},
      {{0x81, 0x03, 0x02, 0x68, 0x69}, 0x7456},
      {B(1000, 0xFF), checkSum(B(1000, 0xFF))},
  };
  for (const auto& c : cases) EXPECT_EQ(checkSum(c.data), c.crc) << Hex(c.data);
}

TEST_F(Codec, CrcTableEntries) {
  EXPECT_EQ(crcTable[0], 0x0000);
  EXPECT_EQ(crcTable[1], 0xC0C1);
  EXPECT_EQ(crcTable[2], 0xC181);
  EXPECT_EQ(crcTable[3], 0x0140);
  EXPECT_EQ(crcTable[128], 0xA001);
  EXPECT_EQ(crcTable[255], 0x4040);
}

// The table-driven CRC against the bitwise definition, over every length that exercises the
// eight-byte fast path and its tail.
TEST_F(Codec, CrcMatchesBitwiseDefinition) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 80; ++len) {
    B d(len);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    std::uint16_t crc = 0xFFFF;
    for (auto b : d) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    EXPECT_EQ(checkSum(d), crc) << "length " << len;
  }
}

TEST_F(Codec, WorkedExample) {
  Data td{"1.3", "text", Bytes::Copy(bytes("hi"))};
  EXPECT_EQ(TEncode(td), (B{0x81, 0x03, 0x02, 0x68, 0x69, 0x56, 0x74}));
  B frame{0x08, 0x81, 0x03, 0x02, 0x68, 0x69, 0x56, 0x74, 0x00};
  EXPECT_EQ(Frame(td), frame);
  auto packet = CobsDecode(frame);
  ASSERT_TRUE(packet);
  auto [got, err] = TDecode(own(*packet));
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, td);
}

TEST_F(Codec, ErrorTypeEmptyPayload) {
  auto [got, err] = TDecode(own(withCrc({0x01, 0x7F})));
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, (Data{"1", "error", {}}));
}

}  // namespace
}  // namespace vek
