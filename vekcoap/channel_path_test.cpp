// Tests of the channel-in-path rule.
#include "vekcoap/channel_path.hpp"

#include <gtest/gtest.h>

namespace {

using Values = std::vector<std::string>;

// Each case sets a path, lets TakeChannel edit the message, then checks the returned route and the
// path left behind. An empty first value counts as no route even when a digit follows in the
// second, and only the first character decides, so "12abc" and "0x" are routes.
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
    // Uri-Host (3) and Uri-Query (15) sort on either side of Uri-Path (11), so the test also shows
    // that taking the route leaves neighbouring options alone.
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
      {"a b/c%2520d", {"a b", "c%20d"}},
      // Split first, then decode: an encoded slash stays inside its value.
      {"/1.3.4/a%2Fb", {"1.3.4", "a/b"}},
      {"a%2fb%2F/c", {"a/b/", "c"}},
      {"%2F", {"/"}},
      {"%2F%2F/x", {"//", "x"}},
      {"%31.2/x", {"1.2", "x"}},
      {"%C3%A9t%C3%A9", {"\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vekcoap::SplitHttpPath(c.path), c.values) << c.path;
  // An escape cut short, one with non-hex digits and an encoded NUL each make the whole path
  // absent, even when other segments are good.
  for (std::string_view bad : {"a/%2", "%zz", "x/%00/y", "a%"})
    EXPECT_EQ(vekcoap::SplitHttpPath(bad), std::nullopt) << bad;

  // One route plus 9999 repeats of "/s" must give exactly 10000 values, so long paths are neither
  // cut nor merged.
  std::string many = "1.3.4";
  for (int i = 0; i < 9999; ++i) many += "/s";
  auto values = vekcoap::SplitHttpPath(many).value();
  ASSERT_EQ(values.size(), 10000u);
  EXPECT_EQ(values.front(), "1.3.4");
  EXPECT_EQ(values.back(), "s");
}

}  // namespace
