#include "vekweb/texts.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "vekweb/links.hpp"

namespace vekweb {
namespace {

TEST(Texts, PrintedForms) {
  const std::vector<std::uint8_t> hi{'h', 'i'}, route{0x81, 0x83, 0x04}, none;
  EXPECT_EQ(ByteList(hi), "[104 105]");
  EXPECT_EQ(ByteList(none), "[]");
  EXPECT_EQ(ByteList(std::vector<std::uint8_t>{0, 255}), "[0 255]");
  EXPECT_EQ(HexRun(route), "818304");
  EXPECT_EQ(HexRun(none), "");
  int a, b, c;
  EXPECT_TRUE(std::regex_match(ClientForm(&a, &b, &c),
                               std::regex(R"(\{0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+\})")));
}

TEST(Texts, CloseMessages) {
  EXPECT_EQ(CloseText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(CloseText(0, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(CloseText(1011, "oops"), "websocket: close 1011 (internal server error): oops");
  EXPECT_EQ(CloseText(4000, "app"), "websocket: close 4000: app");
}

TEST(Links, OnlyStandardSerialSpeeds) {
  for (long long b :
       {50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
    EXPECT_TRUE(StandardBaud(b)) << b;
  for (long long b : {0, -9600, 1, 230400, 250000, 460800, 1000000, 9601})
    EXPECT_FALSE(StandardBaud(b)) << b;
}

}  // namespace
}  // namespace vekweb
