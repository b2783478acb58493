// Type label tables (full and compact) and the port table.
#include "vek/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vek {
namespace {

// Pins the label, code and port mappings by checking literal tables and by sweeping the whole 0 to
// 255 code range. The tests share these two constant tables and only read them, so they can run in
// any order. The full table knows three labels that the compact one lacks: bline2 (18), CWB (22)
// and unknown (255).
const LabelTable full = LabelTable::Full();
const LabelTable compact = LabelTable::Compact();

class Types : public ::testing::Test {};

// Matching is exact: case, a trailing space or an extra NUL makes a label unknown. An unknown
// label gives 127 in the full table but 255 in the compact one, so "cwb" expects 127 and 255.
TEST_F(Types, GetTyp) {
  struct Case {
    std::string label;
    int full, compact;
  } cases[] = {
      {"coap", 33, 33},      {"raw", 1, 1},
      {"text", 2, 2},        {"error", 127, 127},
      {"CWB", 22, 255},      {"bline2", 18, 255},
      {"unknown", 255, 255}, {"cwb", 127, 255},
      {"Text", 127, 255},    {"", 127, 255},
      {"text ", 127, 255},   {"sensml_exi", 115, 115},
      {"influx", 117, 117},  {std::string("raw\0", 4), 127, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetTyp(full, c.label), c.full) << '"' << c.label << "\" full";
    EXPECT_EQ(GetTyp(compact, c.label), c.compact) << '"' << c.label << "\" compact";
    EXPECT_EQ(full.Code(c.label), c.full) << "the full table after the compact one";
  }
}

TEST_F(Types, TypLabel) {
  struct Case {
    int code;
    std::string full, compact;
  } cases[] = {
      {0, "", ""},
      {1, "raw", "raw"},
      {3, "", ""},
      {5, "envelope", "envelope"},
      {17, "bline", "bline"},
      {18, "bline2", ""},
      {21, "hci", "hci"},
      {22, "CWB", ""},
      {33, "coap", "coap"},
      {60, "cbor", "cbor"},
      {65, "can", "can"},
      {110, "senml_json", "senml_json"},
      {111, "sensml_json", "sensml_json"},
      {112, "senml_cbor", "senml_cbor"},
      {113, "sensml_cbor", "sensml_cbor"},
      {114, "senml_exi", "senml_exi"},
      {115, "sensml_exi", "sensml_exi"},
      {117, "influx", "influx"},
      {127, "error", "error"},
      {128, "", ""},
      {200, "", ""},
      {255, "unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypLabel(full, static_cast<std::uint8_t>(c.code)), c.full) << c.code;
    EXPECT_EQ(TypLabel(compact, static_cast<std::uint8_t>(c.code)), c.compact) << c.code;
    EXPECT_EQ(full.Label(static_cast<std::uint8_t>(c.code)), c.full) << c.code;
  }
}

// Every label maps back to its own code, and the tables hold exactly 19 and 16 labels.
TEST_F(Types, LabelsRoundTrip) {
  for (LabelTable t : {full, compact}) {
    int labels = 0;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int code = 0; code < 256; ++code) {
      auto label = t.Label(static_cast<std::uint8_t>(code));
      // Codes without a label must be skipped: the full table maps "" to 127, so code 0 would fail
      // the round trip.
      if (label.empty()) continue;
      ++labels;
      EXPECT_EQ(t.Code(label), code) << label;
    }
    EXPECT_EQ(labels, t.kind() == LabelTable::Kind::Full ? 19 : 16);
  }
  EXPECT_EQ(LabelTable::Full(), full);
  EXPECT_FALSE(full == compact);
}

TEST_F(Types, TypPortSameForBothTables) {
  const std::pair<int, int> withPort[] = {
      {0, 0},      {1, 5000},   {2, 5250},   {5, 5500},   {17, 5750},  {21, 6000},
      {33, 6250},  {60, 6500},  {65, 6750},  {110, 7000}, {111, 7250}, {112, 7500},
      {113, 7750}, {114, 8000}, {115, 8250}, {117, 8500}, {127, 9000},
  };
  {
    // Counts presence, not value: code 0 has port 0 and still counts. With the 17 listed pairs,
    // this total rules out a port on any other code.
    int ports = 0;
    for (int code = 0; code < 256; ++code)
      if (TypPort(static_cast<std::uint8_t>(code))) ++ports;
    EXPECT_EQ(ports, 17);
    for (auto [code, port] : withPort) {
      auto p = TypPort(static_cast<std::uint8_t>(code));
      // Stops the test before an empty optional is dereferenced below.
      ASSERT_TRUE(p) << code;
      EXPECT_EQ(*p, port) << code;
    }
    for (int code : {18, 22, 255, 3, 128})
      EXPECT_FALSE(TypPort(static_cast<std::uint8_t>(code))) << code;
  }
}

TEST(Verbose, OffAtStart) {
  // Reads the current value, so an earlier test in the same process that leaves the flag on would
  // fail this one.
  EXPECT_FALSE(Verbose.load());
}

}  // namespace
}  // namespace vek
