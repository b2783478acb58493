// Tests of the Range header.
#include "webserver/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

// Runs ParseRange over a table of headers for a 10-byte file, comparing both the kind and the
// exact spans, then checks the limit on the number of ranges and the empty file apart, since these
// need other inputs.
TEST(ParseRange, Table) {
  using K = RangeResult::Kind;
  struct Case {
    const char* header;
    K kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-3", K::Partial, {{0, 4}}},
      {"bytes=7-", K::Partial, {{7, 3}}},
      {"bytes=-3", K::Partial, {{7, 3}}},
      {"bytes=-30", K::Partial, {{0, 10}}},
      {"bytes=8-100", K::Partial, {{8, 2}}},
      {"bytes=0-1, 4-5", K::Partial, {{0, 2}, {4, 2}}},
      {"Bytes = 0-0 ,, 9-9", K::Partial, {{0, 1}, {9, 1}}},
      {"bytes=0-1,20-30", K::Partial, {{0, 2}}},  // unsatisfiable parts are left out
      {"bytes=10-", K::Unsatisfiable, {}},
      {"bytes=-0", K::Unsatisfiable, {}},
      {"bytes=5-4", K::Unsatisfiable, {}},
      {"bytes=abc", K::Unsatisfiable, {}},
      {"bytes=", K::Unsatisfiable, {}},
      {"bytes=1-2-3", K::Unsatisfiable, {}},
      {"bytes=99999999999999999999-", K::Unsatisfiable, {}},
      {"garbage", K::Unsatisfiable, {}},
      {"items=0-1", K::Whole, {}},
      {"bytes=0-9,0-9", K::Whole, {}},  // more than the file in total: served whole
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.header, 10);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    EXPECT_EQ(r.ranges, c.ranges) << c.header;
  }
  // 101 one-byte ranges add up to 101 of 1000 bytes, so the count alone, not the total, causes the
  // whole answer.
  std::string many = "bytes=0-0";
  for (int i = 0; i < 100; ++i) many += ",0-0";
  EXPECT_EQ(ParseRange(many, 1000).kind, K::Whole);
  // In an empty file even offset 0 lies past the end, so no range is left.
  EXPECT_EQ(ParseRange("bytes=0-", 0).kind, K::Unsatisfiable);
}

}  // namespace
}  // namespace web
