// Tests of the UTF-8 check, decoder and encoder: a table of named cases, every code point, every
// 2-byte sequence and every second byte after each lead byte.
#include "vek/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek {
namespace {

// The decoder walked over the whole text, skipping one byte where no sequence starts.
std::vector<Utf8Char> decodeAll(std::string_view s) {
  std::vector<Utf8Char> out;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = DecodeUtf8(s, i);
    out.push_back(c);
    i += c.size ? c.size : 1;
  }
  return out;
}

struct Case {
  const char* name;
  std::string text;
  bool valid;
  char32_t first = 0;  // code point decoded at the first byte when valid
};

TEST(Utf8, TableOfWellFormedAndIllFormedTexts) {
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII", "kivo/t/text/1.3.4", true, 'k'},
      {"ASCII longer than a word", "0123456789abcdefghij", true, '0'},
      {"U+0000 is well-formed (callers refuse it themselves)", std::string(1, '\0'), true, 0},
      {"U+007F, last of 1 byte", "\x7F", true, 0x7F},
      {"U+0080, first of 2 bytes", "\xC2\x80", true, 0x80},
      {"U+07FF, last of 2 bytes", "\xDF\xBF", true, 0x7FF},
      {"U+0800, first of 3 bytes", "\xE0\xA0\x80", true, 0x800},
      {"U+0FFF, last with E0", "\xE0\xBF\xBF", true, 0xFFF},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true, 0xD7FF},
      {"U+E000, above the surrogates", "\xEE\x80\x80", true, 0xE000},
      {"U+FFFD", "\xEF\xBF\xBD", true, 0xFFFD},
      {"U+FFFF, last of 3 bytes", "\xEF\xBF\xBF", true, 0xFFFF},
      {"U+10000, first of 4 bytes", "\xF0\x90\x80\x80", true, 0x10000},
      {"U+3FFFF, last with F0", "\xF0\xBF\xBF\xBF", true, 0x3FFFF},
      {"U+40000, first with F1", "\xF1\x80\x80\x80", true, 0x40000},
      {"U+10FFFF, the last", "\xF4\x8F\xBF\xBF", true, 0x10FFFF},
      {"two, three and four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, 0xE4},
      {"mixed", "a\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E", true, 'a'},
      {"non-ASCII after eight ASCII bytes", "abcdefgh\xC3\xA4", true, 'a'},
      // Overlong forms.
      {"overlong U+0000 in 2 bytes", "\xC0\x80", false},
      {"overlong '/' in 2 bytes", "\xC0\xAF", false},
      {"overlong U+007F in 2 bytes", "\xC1\xBF", false},
      {"overlong '/' in 3 bytes", "\xE0\x80\xAF", false},
      {"overlong U+07FF in 3 bytes", "\xE0\x9F\xBF", false},
      {"overlong U+FFFF in 4 bytes", "\xF0\x8F\xBF\xBF", false},
      {"overlong '/' in 5 bytes", "\xF8\x80\x80\x80\xAF", false},
      // Surrogates.
      {"U+D800", "\xED\xA0\x80", false},
      {"U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", false},
      // Beyond U+10FFFF.
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"U+13FFFF", "\xF4\xBF\xBF\xBF", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"F7 lead", "\xF7\xBF\xBF\xBF", false},
      {"FE", "\xFE", false},
      {"FF", "\xFF", false},
      // Cut or broken sequences.
      {"lone continuation", "\x80", false},
      {"stray continuation after ASCII", "ok\x80", false},
      {"stray continuation after eight ASCII bytes", "abcdefgh\xBF", false},
      {"2-byte lead alone", "\xC3", false},
      {"2-byte lead at the end", "a\xC3", false},
      {"3-byte lead with one continuation", "\xE2\x82", false},
      {"3-byte lead alone", "\xE2", false},
      {"4-byte lead with two continuations", "\xF0\x9F\x98", false},
      {"4-byte lead with one continuation", "\xF0\x9F", false},
      {"4-byte lead alone", "\xF0", false},
      {"lead followed by ASCII",
       "\xC3"
       "a",
       false},
      {"third byte not a continuation",
       "\xE2\x82"
       "a",
       false},
      {"fourth byte not a continuation",
       "\xF0\x9F\x98"
       "a",
       false},
      {"second byte a lead", "\xE2\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.text), c.valid);
    bool allDecode = true;
    for (Utf8Char d : decodeAll(c.text)) allDecode = allDecode && d.size > 0;
    EXPECT_EQ(allDecode, c.valid);
    if (c.valid && !c.text.empty()) {
      EXPECT_EQ(DecodeUtf8(c.text, 0).cp, c.first);
    }
    // Whatever fails is reported as no sequence at all, never as a made-up character.
    for (Utf8Char d : decodeAll(c.text)) {
      if (d.size == 0) {
        EXPECT_EQ(d.cp, 0u);
      }
    }
  }
}

TEST(Utf8, DecodesFromAnOffsetAndStopsAtTheEndOfTheText) {
  const std::string s =
      "a\xE2\x82\xAC"
      "b";
  EXPECT_EQ(DecodeUtf8(s, 1).cp, 0x20ACu);
  EXPECT_EQ(DecodeUtf8(s, 1).size, 3u);
  EXPECT_EQ(DecodeUtf8(s, 2).size, 0u);  // a continuation byte
  EXPECT_EQ(DecodeUtf8(s, 4).cp, char32_t('b'));
  // The same lead cut short by the end of the view, although the bytes follow in memory.
  EXPECT_EQ(DecodeUtf8(std::string_view(s).substr(0, 3), 1).size, 0u);
  EXPECT_FALSE(ValidUtf8(std::string_view(s).substr(0, 3)));
}

// Every scalar value round-trips through the encoder and the decoder; every surrogate, encoded
// the naive way, is refused.
TEST(Utf8, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string s;
    if (c >= 0xD800 && c <= 0xDFFF) {
      s = {char(0xED), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
      ASSERT_FALSE(ValidUtf8(s)) << std::hex << unsigned(c);
      ASSERT_EQ(DecodeUtf8(s, 0).size, 0u) << std::hex << unsigned(c);
      continue;
    }
    AppendUtf8(s, c);
    const std::size_t want = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), want) << std::hex << unsigned(c);
    ASSERT_TRUE(ValidUtf8(s)) << std::hex << unsigned(c);
    Utf8Char d = DecodeUtf8(s, 0);
    ASSERT_EQ(d.cp, c);
    ASSERT_EQ(d.size, want);
  }
}

// Every pair of bytes, and every second byte after each lead byte followed by continuations,
// is judged as the table of well-formed sequences says.
TEST(Utf8, EveryLeadAndSecondByte) {
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b) {
      const std::string two{char(a), char(b)};
      const bool wantTwo =
          (a < 0x80 && b < 0x80) || (a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF);
      ASSERT_EQ(ValidUtf8(two), wantTwo) << std::hex << a << " " << b;
      if (a < 0xE0) continue;
      const std::string four{char(a), char(b), char(0x80), char(0x80)};
      unsigned lo = 0x80, hi = 0xBF;
      if (a == 0xE0) lo = 0xA0;
      if (a == 0xED) hi = 0x9F;
      if (a == 0xF0) lo = 0x90;
      if (a == 0xF4) hi = 0x8F;
      const bool leadOk = a <= 0xF4;
      const bool secondOk = b >= lo && b <= hi;
      // A 3-byte lead leaves the last 0x80 as a stray continuation byte.
      const bool wantFour = leadOk && secondOk && a >= 0xF0;
      ASSERT_EQ(ValidUtf8(four), wantFour) << std::hex << a << " " << b;
      ASSERT_EQ(DecodeUtf8(four, 0).size, leadOk && secondOk ? (a >= 0xF0 ? 4u : 3u) : 0u)
          << std::hex << a << " " << b;
    }
}

}  // namespace
}  // namespace vek
