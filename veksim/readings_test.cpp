// Tests of the simulated readings' payloads.
#include "veksim/readings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

namespace veksim {
namespace {

// Diagnostic text of one CBOR item (the subset CborWriter makes); throws on anything else.
std::string diag(const std::vector<std::uint8_t>& b, std::size_t& pos) {
  // Called before bytes are taken, so a truncated encoding ends in an exception and a failed test.
  auto need = [&](std::size_t n) {
    if (pos + n > b.size()) throw std::runtime_error("truncated");
  };
  need(1);
  std::uint8_t h = b[pos++];
  // The head byte splits into three and five bits: 0xa1 is major type 5 with info 1, a map of one
  // pair.
  std::uint8_t major = h >> 5, info = h & 31;
  std::uint64_t arg = info;
  // Handled ahead of the general case, which would take the eight bytes after info 27 for an
  // integer argument.
  if (major == 7 && info == 27) {
    need(8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | b[pos++];
    return fmt::format("{}", std::bit_cast<double>(bits));
  }
  if (major == 7)
    return info == 21 ? "true" : info == 20 ? "false" : throw std::runtime_error("simple");
  if (info >= 24) {
    if (info > 27) throw std::runtime_error("bad info");
    // Info 24 to 27 stand for 1, 2, 4 and 8 argument bytes. For 0x19 the info is 25, so two bytes
    // follow.
    std::size_t n = std::size_t{1} << (info - 24);
    need(n);
    arg = 0;
    for (std::size_t i = 0; i < n; ++i) arg = arg << 8 | b[pos++];
  }
  switch (major) {
    case 0:
      return std::to_string(arg);
    case 1:
      // Undoes the offset of negative numbers: 0x20 carries the argument 0 and is printed as -1.
      return fmt::format("-{}", arg + 1);
    case 3: {
      need(arg);
      std::string s(b.begin() + pos, b.begin() + pos + arg);
      pos += arg;
      return fmt::format("\"{}\"", s);
    }
    case 4: {
      std::string s = "[";
      for (std::uint64_t i = 0; i < arg; ++i) {
        if (i) s.append(",");
        // `pos` is passed by reference, so each nested item starts where the one before it ended.
        s.append(diag(b, pos));
      }
      s.append("]");
      return s;
    }
    case 5: {
      std::string s = "{";
      for (std::uint64_t i = 0; i < arg; ++i) {
        if (i) s.append(",");
        // Key and value are read in separate statements because both calls move `pos`; as operands
        // of one expression their order would not be fixed.
        s.append(diag(b, pos));
        s.append(":");
        s.append(diag(b, pos));
      }
      s.append("}");
      return s;
    }
  }
  // Byte strings and tags end up here; the readings use neither.
  throw std::runtime_error("unexpected major type");
}

std::string diag(const std::vector<std::uint8_t>& b) {
  std::size_t pos = 0;
  std::string s = diag(b, pos);
  // Catches a container head whose count is too small, since the surplus items are left over. A
  // count that is too large runs out of bytes and throws earlier.
  if (pos != b.size()) throw std::runtime_error("bytes after the item");
  return s;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

TEST(CborWriter, ShortestHeads) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  };
  // The values sit on both sides of the points where the head grows: 23 and 24, 255 and 256, 65535
  // and 65536. 4294967296 is the first value that needs eight bytes, and -24 and -25 show the same
  // step for negative numbers.
  const Case cases[] = {
      {0, "00"},       {23, "17"},        {24, "1818"},          {255, "18ff"},
      {256, "190100"}, {65535, "19ffff"}, {65536, "1a00010000"}, {4294967296, "1b0000000100000000"},
      {-1, "20"},      {-24, "37"},       {-25, "3818"},         {-257, "390100"},
  };
  for (const Case& c : cases) {
    CborWriter w;
    w.Int(c.value);
    EXPECT_EQ(hex(w.Take()), c.bytes) << c.value;
  }
  CborWriter w;
  w.Text("a");
  w.Array(2);
  w.Map(1);
  w.Double(1.5);
  w.Bool(true);
  w.Bytes({1, 2});
  // Reads as the text "a" (61 61), then an array of two (82): a map of one pair (a1) from 1.5 to
  // true (f5), and a byte string of two bytes (42).
  EXPECT_EQ(hex(w.Take()), "616182a1fb3ff8000000000000f5420102");
}

TEST(Readings, SampleIsRepeatableAndPlausible) {
  for (std::uint64_t seq = 0; seq < 500; ++seq) {
    Sample a = MakeSample("4", seq, 1000.0 + seq);
    Sample b = MakeSample("4", seq, 1000.0 + seq);
    EXPECT_EQ(a.temperature, b.temperature);
    EXPECT_EQ(a.humidity, b.humidity);
    // The formula stays within 18.2 and 23.8 degrees, so these bounds leave a little slack. The
    // humidity bounds are its exact extremes, 45 minus and plus 8.
    EXPECT_GE(a.temperature, 18.0);
    EXPECT_LE(a.temperature, 24.0);
    EXPECT_GE(a.humidity, 37.0);
    EXPECT_LE(a.humidity, 53.0);
  }
  // Different routes do not move in lockstep.
  int same = 0;
  for (std::uint64_t seq = 0; seq < 50; ++seq)
    same += MakeSample("4", seq, 0).temperature == MakeSample("5", seq, 0).temperature;
  // Values rounded to two decimals can coincide by chance where the two curves cross, so a few
  // matches are allowed.
  EXPECT_LT(same, 10);
}

TEST(Readings, Formats) {
  // The time has a fraction on purpose: both SenML forms below must show it cut to whole seconds.
  Sample s{7, 1700000000.25, 21.53, 45.2};
  EXPECT_EQ(TextReading(s), "temp=21.53C hum=45.2%");

  // Parsed back and not compared as text, so the order of the keys does not matter here.
  auto pack = nlohmann::json::parse(SenmlJsonReading(s, "urn:dev:x:"));
  ASSERT_TRUE(pack.is_array());
  ASSERT_EQ(pack.size(), 2u);
  EXPECT_EQ(pack[0]["bn"], "urn:dev:x:");
  EXPECT_EQ(pack[0]["bt"], 1700000000);
  EXPECT_EQ(pack[0]["n"], "temperature");
  EXPECT_EQ(pack[0]["u"], "Cel");
  EXPECT_DOUBLE_EQ(pack[0]["v"].get<double>(), 21.53);
  EXPECT_EQ(pack[1]["n"], "humidity");
  EXPECT_DOUBLE_EQ(pack[1]["v"].get<double>(), 45.2);

  // Comparing the diagnostic text also fixes the order of the keys, which a parsed map would hide.
  EXPECT_EQ(diag(CborReading(s)), R"({"seq":7,"temp":21.53,"hum":45.2})");
  EXPECT_EQ(diag(SenmlCborReading(s, "b:")),
            R"([{-2:"b:",-3:1700000000,0:"temperature",1:"Cel",2:21.53},)"
            R"({0:"humidity",1:"%RH",2:45.2}])");

  // The format switch picks the same encoders.
  auto text = Reading(Format::Text, s, "");
  EXPECT_EQ(std::string(text.begin(), text.end()), TextReading(s));
  // Plain CBOR has no place for a base name, so an empty one makes no difference.
  EXPECT_EQ(Reading(Format::Cbor, s, ""), CborReading(s));
  EXPECT_EQ(Reading(Format::SenmlCbor, s, "b:"), SenmlCborReading(s, "b:"));
  auto json = Reading(Format::SenmlJson, s, "b:");
  EXPECT_EQ(std::string(json.begin(), json.end()), SenmlJsonReading(s, "b:"));
}

}  // namespace
}  // namespace veksim
