// Tests of the channel-in-path rule.
#include "vekcoap/channel_path.hpp"

#include <gtest/gtest.h>

namespace {

using Values = std::vector<std::string>;

TEST(ChannelPath, TakesTheRouteFromTheFirstSegment) {
  struct Case {
    Values path;
    std::string route;
    Values rest;
  };
  const std::vector<Case> cases = {
      {{"1.3.4", "temp"}, "1.3.4", {"temp"}},
      {{"1.3.4"}, "1.3.4", {}},
      {{"temp"}, "0", {"temp"}},
      {{"temp", "x"}, "0", {"temp", "x"}},
      {{}, "0", {}},
      {{"", "1.3.4"}, "0", {"", "1.3.4"}},
      {{"12abc"}, "12abc", {}},
      {{"9", "", "a"}, "9", {"", "a"}},
      {{"0x"}, "0x", {}},
      {{"/1"}, "0", {"/1"}},
      {{"\xD9\xA1"}, "0", {"\xD9\xA1"}},  // a non-ASCII digit is no route
  };
  for (const auto& c : cases) {
    coap::Message m;
    m.options = {{coap::UriHost, "h"}, {coap::UriQuery, "q=1"}};
    m.SetValues(coap::UriPath, c.path);
    EXPECT_EQ(vekcoap::TakeChannel(m), c.route);
    EXPECT_EQ(m.Values(coap::UriPath), c.rest);
    EXPECT_EQ(m.Values(coap::UriHost), Values{"h"});
    EXPECT_EQ(m.Values(coap::UriQuery), Values{"q=1"});
  }
}

TEST(ChannelPath, SplitsHttpPaths) {
  struct Case {
    std::string path;
    Values values;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"/", {}},
      {"///", {}},
      {"temp", {"temp"}},
      {"1.3.4/temp", {"1.3.4", "temp"}},
      {"/1.3.4/x", {"1.3.4", "x"}},
      {"1.3.4/", {"1.3.4", ""}},
      {"a//b/", {"a", "", "b", ""}},
      {"a b/c%20d", {"a b", "c%20d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vekcoap::SplitHttpPath(c.path), c.values) << c.path;

  std::string many = "1.3.4";
  for (int i = 0; i < 9999; ++i) many += "/s";
  auto values = vekcoap::SplitHttpPath(many);
  ASSERT_EQ(values.size(), 10000u);
  EXPECT_EQ(values.front(), "1.3.4");
  EXPECT_EQ(values.back(), "s");
}

}  // namespace
