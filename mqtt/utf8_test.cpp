#include "mqtt/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, AcceptsAscii) {
  EXPECT_TRUE(mqtt::ValidUtf8("abc"));
}

}  // namespace
