// Tests of the UTF-8 check: a table of cases, every code point, every 2-byte sequence.
#include "mqtt/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table: a byte string and the verdict expected for it. The name only labels a
// failure.
struct Case {
  const char* name;
  std::string text;
  bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
  // A std::string built from a literal ends at the first NUL, so the U+0000 row uses the count
  // constructor to hold one real zero byte. Some rows split a literal before "a" because a \x
  // escape would otherwise swallow it as another hex digit.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII", "kivo/t/text/1.3.4", true},
      {"U+0000 is well-formed (callers refuse it themselves)", std::string(1, '\0'), true},
      {"U+007F", "\x7F", true},
      {"U+0080, first of 2 bytes", "\xC2\x80", true},
      {"U+07FF, last of 2 bytes", "\xDF\xBF", true},
      {"U+0800, first of 3 bytes", "\xE0\xA0\x80", true},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true},
      {"U+E000, above the surrogates", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000, first of 4 bytes", "\xF0\x90\x80\x80", true},
      {"U+10FFFF, the last", "\xF4\x8F\xBF\xBF", true},
      {"mixed", "a\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E", true},
      // Overlong forms.
      {"overlong U+0000 in 2 bytes", "\xC0\x80", false},
      {"overlong '/' in 2 bytes", "\xC0\xAF", false},
      {"overlong U+007F in 2 bytes", "\xC1\xBF", false},
      {"overlong U+07FF in 3 bytes", "\xE0\x9F\xBF", false},
      {"overlong U+FFFF in 4 bytes", "\xF0\x8F\xBF\xBF", false},
      // Surrogates.
      {"U+D800", "\xED\xA0\x80", false},
      {"U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", false},
      // Beyond U+10FFFF.
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      // Cut or broken sequences.
      {"lone continuation", "\x80", false},
      {"2-byte lead at the end", "a\xC3", false},
      {"3-byte lead with one continuation", "\xE2\x82", false},
      {"4-byte lead with two continuations", "\xF0\x9F\x98", false},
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
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mqtt::ValidUtf8(c.text), c.valid);
  }
}

// Every code point from U+0000 to U+10FFFF encoded the standard way is accepted, every surrogate
// refused; every 2-byte sequence is judged as the table says.
TEST(Utf8, AgreesWithTheStandardEncodingOfEveryCodePoint) {
  // Encodes by size alone and does not refuse surrogates: U+D800 becomes ED A0 80, which the check
  // must reject.
  auto encode = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += char(0xC0 | c >> 6);
      s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For U+20AC: E0 | 2 gives E2, 80 | 02 gives 82, and 80 | 2C gives AC.
      s += char(0xE0 | c >> 12);
      s += char(0x80 | (c >> 6 & 0x3F));
      s += char(0x80 | (c & 0x3F));
    } else {
      s += char(0xF0 | c >> 18);
      s += char(0x80 | (c >> 12 & 0x3F));
      s += char(0x80 | (c >> 6 & 0x3F));
      s += char(0x80 | (c & 0x3F));
    }
    return s;
  };
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    // ASSERT stops at the first mismatch, so a broken range does not print a failure for each of
    // its code points.
    ASSERT_EQ(mqtt::ValidUtf8(encode(c)), !surrogate) << std::hex << unsigned(c);
  }
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b) {
      // The braces make a string of exactly two bytes, zeros included.
      const std::string s{char(a), char(b)};
      // Two bytes are well-formed as two ASCII characters or as one 2-byte sequence. Leads from E0
      // up need more bytes, so they fail here whatever follows.
      const bool want =
          (a < 0x80 && b < 0x80) || (a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF);
      ASSERT_EQ(mqtt::ValidUtf8(s), want) << std::hex << a << " " << b;
    }
}

}  // namespace
