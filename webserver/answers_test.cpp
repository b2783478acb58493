// Tests of payload texts in JSON and XML answers.
#include "webserver/answers.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

// Compares both encoders with tables of input and exact output. The texts range from plain words
// and markup to control characters, multi-byte characters and broken UTF-8, where one replacement
// is expected for each invalid byte: the three bytes of an encoded surrogate give three.
TEST(JsonString, EscapesLikeAJsonEncoderForHtml) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"Not Found", "\"Not Found\""},
      {"{\"a\":1}", "\"{\\\"a\\\":1}\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\x01\x1f\x08\x0c", 4), "\"\\u0001\\u001f\\u0008\\u000c\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
      {"\xFF"
       "a\xC3",
       "\"\\ufffda\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

// The fixed head and the closing tag are added in the comparison, so the table holds only the
// escaped text.
TEST(XmlString, EscapesCharacterData) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<string>";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<a href='x'>\"&\"</a>", "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&lt;/a&gt;"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {std::string("\x01\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE is not an XML character
      {"\xC3\xBC", "\xC3\xBC"},
  };
  for (const auto& c : cases) EXPECT_EQ(XmlString(c.in), head + c.out + "</string>") << c.in;
}

}  // namespace
}  // namespace web
