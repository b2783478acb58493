// Tests of the counters and their text exposition: families, escaping, link series.
#include "vek/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vek::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Follows a sample from the escaping helpers through Exposition and Registry to AddLink, comparing
// whole texts where order matters and substrings where it does not. Two constant families, a
// counter and a gauge, serve most of the tests, so changing their names or help changes the
// expected strings. Each test builds its own Exposition or Registry, so no counts carry over from
// one to the next.
constexpr Family requests{"t_requests_total", Type::counter, "Requests served."};
constexpr Family depth{"t_depth", Type::gauge, "Items waiting."};

TEST(MetricsEscape, LabelValuesAndHelp) {
  struct Case {
    std::string_view in, label, help;
  };
  // Each row is the input, then its label form, then its help form. The sixth input has three
  // characters, backslash, quote and line feed: as a label it grows to six, as help to five
  // because the quote stays bare.
  const Case cases[] = {
      {"", "", ""},
      {"plain 1.3.4", "plain 1.3.4", "plain 1.3.4"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"a \"quote\"", "a \\\"quote\\\"", "a \"quote\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"tab\tand ünï", "tab\tand ünï", "tab\tand ünï"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(MetricsExposition, FamilyOnceWithHelpAndTypeBeforeItsSamples) {
  Exposition out;
  out.Add(requests, {{"method", "GET"}}, std::uint64_t{3});
  // With no labels the sample is expected as a bare name, without empty braces.
  out.Add(depth, {}, std::int64_t{-2});
  // Added after the gauge, yet expected next to the GET sample. A counter at zero still gets its
  // line.
  out.Add(requests, {{"method", "PUT"}}, std::uint64_t{0});
  EXPECT_EQ(out.Text(),
            "# HELP t_requests_total Requests served.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{method=\"GET\"} 3\n"
            "t_requests_total{method=\"PUT\"} 0\n"
            "# HELP t_depth Items waiting.\n"
            "# TYPE t_depth gauge\n"
            "t_depth -2\n");
}

TEST(MetricsExposition, EmptyWhenNothingAdded) {
  EXPECT_EQ(Exposition().Text(), "");
}

TEST(MetricsExposition, LabelsInGivenOrderAndEscaped) {
  Exposition out;
  // 7u has no overload of its own width, so the integral template takes it and widens it to
  // uint64_t.
  out.Add(depth, {{"link", "tcp://a\"b\\c\nd"}, {"queue", "read"}}, 7u);
  EXPECT_THAT(out.Text(), HasSubstr("t_depth{link=\"tcp://a\\\"b\\\\c\\nd\",queue=\"read\"} 7\n"));
}

TEST(MetricsExposition, HelpTextEscaped) {
  // Declared before the Exposition because an entry holds a pointer to its family, which must
  // still be there when Text() runs.
  constexpr Family odd{"t_odd", Type::gauge, "a\\b\nc"};
  Exposition out;
  out.Add(odd, {}, 1);
  EXPECT_THAT(out.Text(), HasSubstr("# HELP t_odd a\\\\b\\nc\n"));
}

TEST(MetricsExposition, Values) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Comparing text lets NaN, which is unequal even to itself, be checked like the other rows.
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.text);

  // Counters beyond 2^53 stay exact; booleans are 1 and 0.
  Exposition out;
  // As a double this would round up to 18446744073709551616, so the expected final 5 shows that
  // the integer is printed directly.
  out.Add(requests, {{"k", "max"}}, std::numeric_limits<std::uint64_t>::max());
  // The minimum has no positive counterpart in int64_t, so negating it before printing would
  // overflow.
  out.Add(depth, {{"k", "min"}}, std::numeric_limits<std::int64_t>::min());
  out.Add(depth, {{"k", "true"}}, true);
  out.Add(depth, {{"k", "false"}}, false);
  const std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("{k=\"max\"} 18446744073709551615\n"));
  EXPECT_THAT(text, HasSubstr("{k=\"min\"} -9223372036854775808\n"));
  EXPECT_THAT(text, HasSubstr("{k=\"true\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("{k=\"false\"} 0\n"));
}

TEST(MetricsRegistry, CollectorsRunInOrderAndShareFamilies) {
  Registry r;
  std::uint64_t a = 1, b = 2;
  // The registration has to be kept in a variable: a discarded one would remove the collector
  // before the scrape.
  auto ra = r.Add([&](Exposition& out) { out.Add(requests, {{"link", "a"}}, a); });
  auto rb = r.Add([&](Exposition& out) {
    // Adds the gauge first, but the counter still leads the text because the earlier collector has
    // already added that family.
    out.Add(depth, {}, 0);
    out.Add(requests, {{"link", "b"}}, b);
  });
  a = 10;  // read at scrape time, not at registration
  const std::string text = r.Scrape();
  EXPECT_EQ(text,
            "# HELP t_requests_total Requests served.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{link=\"a\"} 10\n"
            "t_requests_total{link=\"b\"} 2\n"
            "# HELP t_depth Items waiting.\n"
            "# TYPE t_depth gauge\n"
            "t_depth 0\n");
}

TEST(MetricsRegistry, RegistrationRemovesItsCollector) {
  Registry r;
  auto keep = r.Add([](Exposition& out) { out.Add(depth, {{"link", "kept"}}, 1); });
  {
    auto gone = r.Add([](Exposition& out) { out.Add(depth, {{"link", "gone"}}, 1); });
    EXPECT_THAT(r.Scrape(), HasSubstr("gone"));
    // Both handles die at the end of this block, moved first. It removes the collector; gone then
    // has a null registry pointer and leaves the list alone.
    Registry::Registration moved = std::move(gone);  // the moved-from one removes nothing
    EXPECT_EQ(r.Size(), 2u);
  }
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_THAT(r.Scrape(), Not(HasSubstr("gone")));
  EXPECT_THAT(r.Scrape(), HasSubstr("kept"));
  keep.reset();
  // A repeated reset must do nothing, since the iterator no longer refers to an element. The
  // destructor of keep calls reset once more.
  keep.reset();
  EXPECT_EQ(r.Scrape(), "");
}

TEST(MetricsLink, EverySeriesOfALink) {
  LinkCounters c;
  // The four values differ, so swapping in with out or frames with bytes makes a check fail.
  c.framesIn = 5;
  c.bytesIn = 120;
  c.framesOut = 2;
  c.bytesOut = 30;
  // Only two of the four reasons are counted, which leaves cobs and short to show that a reason at
  // zero still gets a sample.
  c.Invalid(InvalidFrame::crc);
  c.Invalid(InvalidFrame::crc);
  c.Invalid(InvalidFrame::tooLong);
  Exposition out;
  AddLink(out, "tcp://localhost:3000", c, true, {{"read", 3, 10}, {"write", 0, 10}});
  AddLink(out, "device /dev/x", LinkCounters{}, false, {});
  const std::string text = out.Text();
  // The line feed closing each expected string keeps a value of 1 from matching 10.
  for (std::string_view line : {
           "# TYPE vek_link_frames_total counter\n",
           "vek_link_frames_total{link=\"tcp://localhost:3000\",direction=\"in\"} 5\n",
           "vek_link_frames_total{link=\"tcp://localhost:3000\",direction=\"out\"} 2\n",
           "vek_link_bytes_total{link=\"tcp://localhost:3000\",direction=\"in\"} 120\n",
           "vek_link_bytes_total{link=\"tcp://localhost:3000\",direction=\"out\"} 30\n",
           "vek_link_invalid_frames_total{link=\"tcp://localhost:3000\",reason=\"crc\"} 2\n",
           "vek_link_invalid_frames_total{link=\"tcp://localhost:3000\",reason=\"too_long\"} 1\n",
           "vek_link_invalid_frames_total{link=\"tcp://localhost:3000\",reason=\"cobs\"} 0\n",
           "vek_link_invalid_frames_total{link=\"tcp://localhost:3000\",reason=\"short\"} 0\n",
           "# TYPE vek_link_queue_depth gauge\n",
           "vek_link_queue_depth{link=\"tcp://localhost:3000\",queue=\"read\"} 3\n",
           "vek_link_queue_capacity{link=\"tcp://localhost:3000\",queue=\"write\"} 10\n",
           "vek_link_up{link=\"tcp://localhost:3000\"} 1\n",
           "vek_link_up{link=\"device /dev/x\"} 0\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  // Two links, one family each.
  std::size_t n = 0;
  // The space after the name stops a longer family name from matching, and p + 1 moves the search
  // past the last hit.
  for (auto p = text.find("# TYPE vek_link_up "); p != std::string::npos;
       p = text.find("# TYPE vek_link_up ", p + 1))
    ++n;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace vek::metrics
