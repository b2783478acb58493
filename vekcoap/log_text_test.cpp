// Tests of the texts of vekcoap's diagnostic lines.
#include "vekcoap/log_text.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

namespace {

namespace ip = boost::asio::ip;

// Pins the exact text of the log helpers, from single quoted strings and lists up to whole
// diagnostic lines. The first three tests cover the parts, and the last one builds messages by
// hand and checks how the parts are put together. The tests share no state, but Endpoints needs a
// network interface named lo on the machine.
TEST(LogText, QuotesWithBackslashEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"temp", R"("temp")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xFF\xFE", R"("\xff\xfe")"},
      {"\xC3", R"("\xc3")"},                  // truncated sequence
      {"\xE2\x82", R"("\xe2\x82")"},          // truncated sequence, each byte
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xC2\x80", R"("\u0080")"},            // C1 control
      {"\xC2\xA0", R"("\u00a0")"},            // no-break space
      {"\xC2\xAD", R"("\u00ad")"},            // soft hyphen
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},  // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(vekcoap::Quote(c.in), c.out) << c.out;
}

TEST(LogText, ListsAndTokens) {
  EXPECT_EQ(vekcoap::QuotedList({}), "[]");
  // An empty value stays visible as a pair of quotes.
  EXPECT_EQ(vekcoap::QuotedList({"temp", "", "a\"b"}), R"(["temp" "" "a\"b"])");
  EXPECT_EQ(vekcoap::PlainList({}), "[]");
  EXPECT_EQ(vekcoap::PlainList({"temp", "x"}), "[temp x]");
  EXPECT_EQ(vekcoap::TokenList(""), "[]");
  // The length keeps the NUL in the middle, and 255 shows that bytes are read as unsigned.
  EXPECT_EQ(vekcoap::TokenList(std::string("\x01\x00\xff", 3)), "[1 0 255]");
}

TEST(LogText, Endpoints) {
  EXPECT_EQ(vekcoap::EndpointText({ip::make_address("127.0.0.1"), 5683}), "127.0.0.1:5683");
  EXPECT_EQ(vekcoap::EndpointText({ip::make_address("::1"), 40000}), "[::1]:40000");
  EXPECT_EQ(vekcoap::EndpointText({ip::make_address("::ffff:10.0.0.7"), 1}), "10.0.0.7:1");
  EXPECT_EQ(vekcoap::EndpointText({ip::make_address("2001:db8::5"), 0}), "[2001:db8::5]:0");
  // The index of lo is looked up, not assumed. Index 0 would mean no zone, so the test stops there
  // instead of failing later on a misleading text.
  auto lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  ip::address_v6 ll = ip::make_address_v6("fe80::1");
  ll.scope_id(lo);
  EXPECT_EQ(vekcoap::EndpointText({ll, 5683}), "[fe80::1%lo]:5683");
}

TEST(LogText, DiagnosticLines) {
  coap::Message m;
  m.type = coap::Confirmable;
  m.code = coap::GET;
  m.messageID = 4711;
  m.token = "\x01\x02";
  // The blank inside "a b" tells the two list forms apart: the request line shows ["temp" "a b"],
  // the response line [temp a b].
  m.SetValues(coap::UriPath, {"temp", "a b"});
  m.payload = "on";
  const ip::udp::endpoint from(ip::make_address("127.0.0.1"), 40000);
  EXPECT_EQ(vekcoap::CoapRequestLine(m, "1.3.4", from),
            "CoAP request: path=[\"temp\" \"a b\"], Type=Confirmable, Code=GET, MessageID=4711, "
            "Token=[1 2], Payload=on, vek.ch=1.3.4  from 127.0.0.1:40000");

  coap::Message h;
  h.type = coap::NonConfirmable;
  // Code 0 has no name, so the text falls back to its hexadecimal value; the empty path, token and
  // payload still keep their fields.
  h.code = 0;
  h.messageID = 999;
  EXPECT_EQ(vekcoap::HttpRequestLine(h, "0"),
            "HTTP request: path=[], Type=NonConfirmable, Code=Unknown (0x0), MessageID=999, "
            "Token=[], Payload=, vek.ch=0");

  coap::Message r;
  r.type = coap::Acknowledgement;
  // 132 is 4 * 32 + 4, the CoAP code 4.04.
  r.code = 132;
  r.messageID = 7;
  r.payload = "gone";
  EXPECT_EQ(vekcoap::CoapResponseLine(r, std::nullopt),
            "CoAP response: path=[], Type=Acknowledgement, Code=NotFound, MessageID=7, Token=[], "
            "Payload=gone to <nil>\n\r");
  EXPECT_EQ(vekcoap::CoapResponseLine(m, ip::udp::endpoint(ip::make_address("::1"), 5)),
            "CoAP response: path=[temp a b], Type=Confirmable, Code=GET, MessageID=4711, "
            "Token=[1 2], Payload=on to [::1]:5\n\r");
}

}  // namespace
