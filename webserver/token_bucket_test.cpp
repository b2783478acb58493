// Tests of the token bucket, on a clock of our own.
#include "webserver/token_bucket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace web {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// Drives a bucket through scripted times and checks the outcome of each spend, without sleeping,
// since the time is an argument. Table cases each start from a bucket full at t0, and their steps
// run in order because every spend changes what the next one finds.
TEST(TokenBucket, BurstThenRate) {
  const Clock::time_point t0 = Clock::time_point{} + 1000s;
  struct Step {
    std::chrono::milliseconds at;  // after t0
    bool spent;
  };
  struct Case {
    std::string name;
    std::uint32_t burst, perSecond;
    std::vector<Step> steps;
  };
  // At 10 a second, 100ms brings back 1 token, so the fourth step passes and the fifth, at the
  // same instant, finds 0. At 100 a second, 60s would bring 6000, but the burst caps it at 2.
  const Case cases[] = {
      {"starts full", 3, 1, {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}}},
      {"refills at the rate",
       2,
       10,
       {{0ms, true}, {0ms, true}, {0ms, false}, {100ms, true}, {100ms, false}}},
      {"part of a token is not enough", 1, 1, {{0ms, true}, {500ms, false}, {1000ms, true}}},
      {"refill stops at the burst",
       2,
       100,
       {{0ms, true}, {0ms, true}, {60s, true}, {60s, true}, {60s, false}}},
      {"a refused event costs nothing", 1, 2, {{0ms, true}, {250ms, false}, {500ms, true}}},
      {"no rate: the burst is all", 2, 0, {{0ms, true}, {1h, true}, {2h, false}}},
      {"no burst: never", 0, 1000, {{0ms, false}, {10s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket b(c.burst, c.perSecond, t0);
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(b.Spend(t0 + c.steps[i].at), c.steps[i].spent) << "step " << i;
  }
}

// Burst and rate are both 0, so no elapsed time, however long, refills anything.
TEST(TokenBucket, DefaultIsEmptyAndStaysSo) {
  TokenBucket b;
  EXPECT_FALSE(b.Spend(Clock::now()));
}

}  // namespace
}  // namespace web
