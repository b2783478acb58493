// Tests of HTTP dates.
#include "webserver/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace web {
namespace {

TEST(HttpDate, AllThreeFormsParse) {
  const auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(ParseHttpDate(s), t) << s;
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing"})
    EXPECT_FALSE(ParseHttpDate(s)) << s;
}

// The cached text follows the clock: it always parses back to within a second of now.
TEST(HttpDate, NowFollowsTheClock) {
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto t = ParseHttpDate(HttpDateNow());
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(t);
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
}

}  // namespace
}  // namespace web
