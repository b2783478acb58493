// Tests of the multiplexed message form and of message kinds.
#include "vekweb/mux.hpp"

#include <gtest/gtest.h>

#include "vek/types.hpp"

namespace vekweb {
namespace {

TEST(SplitMux, AtTheFirstTwoUnderscoresOnly) {
  // The last case passes its length, 9, because a zero byte would otherwise end the literal. It
  // shows that the payload may hold any bytes, a further underscore included.
  struct Case {
    std::string in;
    std::string ch, typ, payload;
  } cases[] = {
      {"2_text_a_b", "2", "text", "a_b"},
      {"2_text_", "2", "text", ""},
      {"1.3.4_senml_cbor_XY", "1.3.4", "senml", "cbor_XY"},
      {"__", "", "", ""},
      {"_x_", "", "x", ""},
      {std::string("1_raw_\0\xff_", 9), "1", "raw", std::string("\0\xff_", 3)},
  };
  for (const auto& c : cases) {
    auto p = SplitMux(c.in);
    // Stops the test on an absent result, which must not be dereferenced below.
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->ch, c.ch);
    EXPECT_EQ(p->typ, c.typ);
    EXPECT_EQ(p->payload, c.payload);
  }
  // None of these has two underscores, whereas "__" above has them and splits into three empty
  // parts.
  for (const char* bad : {"", "2", "2_text", "_", "notext"}) EXPECT_FALSE(SplitMux(bad)) << bad;
}

TEST(MuxPrefix, RouteAndLabel) {
  EXPECT_EQ(MuxPrefix("1.3.4", "text"), "1.3.4_text_");
  EXPECT_EQ(MuxPrefix("", ""), "__");
}

TEST(MessageKind, BinaryForTheSixLabels) {
  // The labels are spelled out here rather than taken from the table, so a renamed label fails the
  // test.
  for (const char* b : {"coap", "raw", "bline", "cbor", "hci", "senml_cbor"})
    EXPECT_TRUE(IsBinaryLabel(b)) << b;
  // "Raw" shows that letter case counts, and the empty type that it matches no label.
  for (const char* t : {"text", "senml_json", "", "Raw", "unknown", "influx"})
    EXPECT_FALSE(IsBinaryLabel(t)) << t;
}

TEST(MessageKind, TextLabelWithPayloadThatIsNotUtf8GoesAsBinary) {
  struct Case {
    std::string payload;
    bool utf8;
  };
  // The refused payloads reach different checks: C0 is no valid lead byte, E0 80 fails on the
  // range of the second byte, and a lone C3 on the bytes remaining.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // two, three and four bytes
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\x80", false},            // stray continuation byte
      {"\xE2\x82", false},          // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUtf8(c.payload), c.utf8) << c.payload;
    EXPECT_EQ(SendAsBinary("text", c.payload), !c.utf8) << c.payload;
    // A binary label decides alone, whether or not the payload is UTF-8.
    EXPECT_TRUE(SendAsBinary("cbor", c.payload));
  }
}

}  // namespace
}  // namespace vekweb
