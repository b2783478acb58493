// Tests of the token list and of its comparison.
#include "webserver/tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace web {
namespace {

// Checks the token set from both ends: which texts Add and AddLines accept, and which presented
// texts Match then finds. Lookups confirm the stored text or the read-only flag, and the error
// tests look at the line number and at what the message leaves out.
TEST(TokenSet, MatchesOnlyWholeEqualTokens) {
  TokenSet set;
  ASSERT_TRUE(set.Add("s3cret"));
  ASSERT_TRUE(set.Add("other-token", true));
  // The explicit length 7 keeps the trailing zero byte, which makes that text differ from the
  // 6-character token.
  struct Case {
    std::string presented;
    const char* match;  // null: none
  } cases[] = {
      {"s3cret", "s3cret"}, {"other-token", "other-token"},
      {"s3cre", nullptr},   {"s3cret ", nullptr},
      {"s3cretx", nullptr}, {"S3CRET", nullptr},
      {"", nullptr},        {std::string("s3cret\0", 7), nullptr},
  };
  for (const auto& c : cases) {
    const Token* t = set.Match(c.presented);
    if (!c.match) {
      EXPECT_EQ(t, nullptr) << c.presented;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.presented;
    EXPECT_EQ(t->text, c.match);
  }
  EXPECT_FALSE(set.Match("s3cret")->readOnly);
  EXPECT_TRUE(set.Match("other-token")->readOnly);
  // With no digests to compare, the result stays null.
  EXPECT_EQ(TokenSet().Match("s3cret"), nullptr);
}

TEST(TokenSet, RefusesTokensThatCannotTravel) {
  TokenSet set;
  // "é" fails because its bytes lie above 0x7E, and the length 2 keeps the leading zero byte that
  // would otherwise end the string.
  for (const std::string& bad :
       std::vector<std::string>{"", "two words", "tab\there", "nl\n", "é", std::string("\0x", 2)})
    EXPECT_FALSE(set.Add(bad)) << bad;
  EXPECT_TRUE(set.Empty());
  // Quotes, commas, semicolons and backslashes are all within '!' to '~', whose two ends are
  // tested here as well.
  EXPECT_TRUE(set.Add("!~\"%;,\\"));
}

TEST(TokenSet, LinesOfATokenFile) {
  TokenSet set;
  EXPECT_EQ(set.AddLines("# tokens of the gateway\n"
                         "\n"
                         "  alpha  \r\n"
                         "ro:viewer\n"
                         "rw:writer\n"
                         "rw:ro:literal\n"
                         "\t# an indented comment\n"
                         "last-without-newline"),
            "");
  // Eight lines go in; two comments and one blank line are skipped, leaving 5 tokens.
  ASSERT_EQ(set.Size(), 5u);
  struct Case {
    const char* token;
    bool readOnly;
  } cases[] = {{"alpha", false},
               {"viewer", true},
               {"writer", false},
               {"ro:literal", false},
               {"last-without-newline", false}};
  for (const auto& c : cases) {
    const Token* t = set.Match(c.token);
    ASSERT_NE(t, nullptr) << c.token;
    EXPECT_EQ(t->readOnly, c.readOnly) << c.token;
  }
  // The prefix is not part of the stored token, so presenting it along with the name fails.
  EXPECT_EQ(set.Match("ro:viewer"), nullptr);
  EXPECT_EQ(set.Match("# tokens of the gateway"), nullptr);
}

TEST(TokenSet, BadLinesAreNamedByNumberNotContent) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"good\nhas blank\n", "line 2: "},
      {"ro:\n", "line 1: "},
      {"a\n\n# c\nrw:\n", "line 4: "},
      {"x\xff\n", "line 1: "},
  };
  for (const auto& c : cases) {
    TokenSet set;
    const std::string err = set.AddLines(c.text);
    // Searching backwards from position 0 can match only there, so this tests how the message
    // starts.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    // The message itself ends in "blanks", so the newline ties this search to the input's text.
    EXPECT_EQ(err.find("blank\n"), std::string::npos);
    EXPECT_EQ(err.find("has"), std::string::npos) << "the line's content stays out: " << err;
  }
}

}  // namespace
}  // namespace web
