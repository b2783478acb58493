// Tests of entity tag lists.
#include "webserver/validators.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

// Checks single tags, a two-member list, "*" and an empty list; the same weak member matches in
// weak comparison and fails in strong.
TEST(EtagList, WeakAndStrongComparison) {
  EXPECT_TRUE(EtagListMatches("\"a\"", "\"a\"", true));
  EXPECT_TRUE(EtagListMatches("W/\"a\"", "\"a\"", true));
  EXPECT_FALSE(EtagListMatches("W/\"a\"", "\"a\"", false));
  // Passes only if the blank after the comma is trimmed.
  EXPECT_TRUE(EtagListMatches("\"x\", \"a\"", "\"a\"", false));
  EXPECT_TRUE(EtagListMatches("*", "\"a\"", false));
  EXPECT_FALSE(EtagListMatches("\"b\"", "\"a\"", true));
  EXPECT_FALSE(EtagListMatches("", "\"a\"", true));
}

}  // namespace
}  // namespace web
