// Reconnect waits: at once, 1 s, doubling, capped at 10 minutes, and back to at once on success.
#include "mqtt/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mqtt {
namespace {

using std::chrono::seconds;

TEST(Backoff, Steps) {
  Backoff b;
  const std::vector<long> want = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(b.Next(), seconds(want[i])) << "step " << i;
}

TEST(Backoff, ResetStartsOverAtOnce) {
  Backoff b;
  for (int i = 0; i < 20; ++i) b.Next();
  EXPECT_EQ(b.Next(), seconds(600));
  b.Reset();
  EXPECT_EQ(b.Next(), seconds(0));
  EXPECT_EQ(b.Next(), seconds(1));
  EXPECT_EQ(b.Next(), seconds(2));
}

}  // namespace
}  // namespace mqtt
