#include "mqtt/packets.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MqttPackets, EncodesPingreq) {
  std::vector<std::uint8_t> out;
  mqtt::AppendPingreq(out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xC0, 0x00}));
}

}  // namespace
