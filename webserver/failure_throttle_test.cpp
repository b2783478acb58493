// Tests of the pace of failed access attempts and of its bounded table.
#include "webserver/failure_throttle.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Clock = FailureThrottle::Clock;

TEST(FailureThrottle, EachFailureOneStepAfterThePreviousOfItsAddress) {
  FailureThrottle t({1s, 3s, 16});
  const auto t0 = Clock::time_point() + 100s;
  const auto a = make_address("192.0.2.1"), b = make_address("192.0.2.2");
  EXPECT_EQ(t.Failed(a, t0), t0 + 1s);
  EXPECT_EQ(t.Failed(a, t0), t0 + 2s) << "a second failure at once waits behind the first";
  EXPECT_EQ(t.Failed(b, t0), t0 + 1s) << "another address has its own pace";
  EXPECT_EQ(t.Failed(a, t0 + 500ms), t0 + 3s);
  // A fourth would be answered 3.5 s from now, past the 3 s backlog: refused, for 0.5 s.
  auto locked = t.Locked(a, t0 + 500ms);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, 500ms);
  EXPECT_FALSE(t.Locked(a, t0 + 1s)) << "one has been answered: room for one more";
  EXPECT_FALSE(t.Locked(b, t0 + 500ms));
  // Once all are answered the address starts afresh.
  EXPECT_EQ(t.Failed(a, t0 + 10s), t0 + 11s);
}

TEST(FailureThrottle, AddressesAndPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        FailureThrottle::KeyOf(make_address(c.a)) == FailureThrottle::KeyOf(make_address(c.b)),
        c.same)
        << c.a << " " << c.b;
}

TEST(FailureThrottle, BoundedTableSharesOneEntryWhenFull) {
  FailureThrottle t({1s, 2s, 4});
  const auto t0 = Clock::time_point() + 100s;
  for (int i = 1; i <= 4; ++i) t.Failed(make_address("10.0.0." + std::to_string(i)), t0);
  EXPECT_EQ(t.Tracked(), 4u);
  // Full: newcomers share the overflow entry, and so share its pace and its lock.
  const auto x = make_address("10.0.1.1"), y = make_address("10.0.1.2");
  EXPECT_FALSE(t.Locked(x, t0));
  EXPECT_EQ(t.Failed(x, t0), t0 + 1s);
  EXPECT_EQ(t.Failed(y, t0), t0 + 2s);
  EXPECT_TRUE(t.Locked(x, t0));
  EXPECT_EQ(t.Tracked(), 4u);
  // Entries whose failures are all answered make room again.
  EXPECT_FALSE(t.Locked(y, t0 + 5s));
  EXPECT_EQ(t.Failed(y, t0 + 5s), t0 + 6s);
  EXPECT_EQ(t.Tracked(), 1u);
  // Many addresses, one after the other: the table never grows past its bound.
  for (int i = 0; i < 1000; ++i)
    t.Failed(make_address("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)),
             t0 + 5s);
  EXPECT_LE(t.Tracked(), 4u);
}

}  // namespace
}  // namespace web
