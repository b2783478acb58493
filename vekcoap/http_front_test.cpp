// The HTTP side's pure parts: the method table and the answer forms chosen by Content-Format.
#include "vekcoap/http_front.hpp"

#include <gtest/gtest.h>

namespace {

// Checks the table from HTTP method to CoAP code and the forms an HTTP answer takes, with no bus
// or web server running. A case goes through replyWith into replyAnswer, and both the content type
// and the exact bytes of the body are compared, so a change in escaping or a lost trailing newline
// shows up. The tests share no state and can run in any order.
TEST(HttpFront, MethodTable) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET", 1},    {"POST", 2},    {"PUT", 3},   {"DELETE", 4},  {"get", 0},
      {"HEAD", 0},   {"PATCH", 0},   {"TRACE", 0}, {"CONNECT", 0}, {"PROPFIND", 0},
      {"REPORT", 0}, {"OPTIONS", 0}, {"", 0},      {"GETS", 0}};
  for (const auto& [method, code] : cases)
    EXPECT_EQ(vekcoap::httpMethodCOAPCode(method), code) << method;
}

// A format of nullopt leaves the option out altogether, which is a different message from one
// carrying format 0; the cases expect plain text for both.
coap::Message replyWith(std::optional<std::uint32_t> format, std::string payload) {
  coap::Message m;
  m.type = coap::Acknowledgement;
  m.code = coap::Content;
  if (format) m.SetUint(coap::ContentFormat, *format);
  m.payload = std::move(payload);
  return m;
}

TEST(HttpFront, AnswerFormByContentFormat) {
  const std::string text = "text/plain; charset=UTF-8";
  const std::string json = "application/json; charset=UTF-8";
  const std::string xml = "application/xml; charset=UTF-8";
  const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    std::optional<std::uint32_t> format;
    std::string payload;
    std::string type;
    std::string body;
  };
  // Format 50 turns the payload into one JSON string plus a newline, so {"t":21.5} arrives as
  // quoted text and not as an object; 41 wraps it in an XML string element. The other formats
  // listed pass the bytes through. Payloads holding \x00 give their length, since a plain literal
  // would end at the NUL.
  const std::vector<Case> cases = {
      {std::nullopt, "21.5", text, "21.5"},
      {0, "21.5", text, "21.5"},
      {40, "</temp>;ct=0", text, "</temp>;ct=0"},
      {42, std::string("\x00\xFF\x01", 3), text, std::string("\x00\xFF\x01", 3)},
      {47, "exi", text, "exi"},
      {60, "cbor", text, "cbor"},
      {1000, "other", text, "other"},
      {50, R"({"t":21.5})", json,
       R"("{\"t\":21.5}")"
       "\n"},
      {50, "", json, "\"\"\n"},
      {50, "a\\b\n\r\t\b\f\x01\x1f\x7f", json,
       R"("a\\b\n\r\t\u0008\u000c\u0001\u001f)"
       "\x7f\"\n"},
      {50, "<a>&", json,
       R"("\u003ca\u003e\u0026")"
       "\n"},
      {50, "\xE2\x80\xA8\xE2\x80\xA9", json,
       R"("\u2028\u2029")"
       "\n"},
      {50, "\xC3\xBC\xFF\xC3", json, "\"\xC3\xBC\\ufffd\\ufffd\"\n"},
      {41, "<t>1</t>", xml, xmlHead + "<string>&lt;t&gt;1&lt;/t&gt;</string>"},
      {41, "", xml, xmlHead + "<string></string>"},
      {41, "&\"'\t\n\r", xml, xmlHead + "<string>&amp;&#34;&#39;&#x9;&#xA;&#xD;</string>"},
      {41, std::string("a\x01\x00z", 4), xml,
       xmlHead + "<string>a\xEF\xBF\xBD\xEF\xBF\xBDz</string>"},
      {41, "\xC3\xBC\xFF", xml, xmlHead + "<string>\xC3\xBC\xEF\xBF\xBD</string>"},
  };
  for (const auto& c : cases) {
    auto a = vekcoap::replyAnswer(replyWith(c.format, c.payload));
    EXPECT_EQ(a.contentType, c.type) << c.payload;
    EXPECT_EQ(a.body, c.body) << c.payload;
  }
  auto t = vekcoap::timeoutAnswer();
  EXPECT_EQ(t.contentType, json);
  EXPECT_EQ(t.body, "\"Not Found\"\n");
}

// The order counts as much as the names: collect labels httpRequests[i] with the name at place i.
// The 11 names fit the 16 counters there.
TEST(HttpFront, RegisteredMethods) {
  EXPECT_EQ(vekcoap::httpMethods(),
            (std::vector<std::string>{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH",
                                      "POST", "PROPFIND", "PUT", "TRACE", "REPORT"}));
}

}  // namespace
