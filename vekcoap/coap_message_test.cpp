// Tests of the CoAP codec: named rejections, exact bytes, random round trips.
#include "vekcoap/coap_message.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes filled(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

// Sets the fields as given and checks nothing, so a test can also build messages that Encode must
// refuse, such as one with a 9-character token.
coap::Message msg(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::string token,
                  std::vector<coap::Option> options, std::string payload) {
  coap::Message m;
  m.type = type;
  m.code = code;
  m.messageID = id;
  m.token = std::move(token);
  m.options = std::move(options);
  m.payload = std::move(payload);
  return m;
}

// name only labels a failure through SCOPED_TRACE. A case is used in both directions, so m must
// list its options in ascending order, as the parser returns them.
struct WireCase {
  const char* name;
  Bytes wire;
  coap::Message m;
};

// Messages whose wire form is canonical: parsing gives m, encoding m gives the wire bytes again.
std::vector<WireCase> canonicalCases() {
  using namespace coap;
  // The first byte is 0x40 for version 1, plus the type times 16, plus the token length: 0x58 is
  // type 1 with 8 token bytes. An option's first byte holds the distance from the previous option
  // number and the value length, so 0xB4 is option 11 with 4 bytes. Nibble 13 adds one byte to 13
  // and nibble 14 adds two bytes to 269. In the 1034-byte case 0xDE 0x16 0x02 0xFD gives the
  // number 13 + 22 = 35 and the length 269 + 765 = 1034.
  return {
      {"header only", {0x40, 0x01, 0x00, 0x00}, msg(Confirmable, GET, 0, "", {}, "")},
      {"every type bit", {0x70, 0x45, 0xFF, 0xFF}, msg(Reset, Content, 0xFFFF, "", {}, "")},
      {"token of 8", Bytes{0x58, 0x02, 0x12, 0x34} + text("abcdefgh"),
       msg(NonConfirmable, POST, 0x1234, "abcdefgh", {}, "")},
      {"uri path", Bytes{0x41, 0x01, 0x00, 0x07, 0xAB, 0xB4} + text("temp"),
       msg(Confirmable, GET, 7, "\xAB", {{UriPath, "temp"}}, "")},
      {"repeated path keeps order", Bytes{0x50, 0x01, 0x00, 0x01, 0xB1, 'b', 0x01, 'a', 0x00},
       msg(NonConfirmable, GET, 1, "", {{UriPath, "b"}, {UriPath, "a"}, {UriPath, ""}}, "")},
      {"payload", Bytes{0x60, 0x45, 0x00, 0x02, 0xC1, 0x32, 0xFF} + text("{}"),
       msg(Acknowledgement, Content, 2, "", {{ContentFormat, "\x32"}}, "{}")},
      {"observe register", Bytes{0x42, 0x01, 0x00, 0x03, 0x01, 0x02, 0x60, 0x51} + text("x"),
       msg(Confirmable, GET, 3, "\x01\x02", {{Observe, ""}, {UriPath, "x"}}, "")},
      {"observe sequence of 3 bytes", Bytes{0x60, 0x45, 0x00, 0x04, 0x63, 1, 2, 3},
       msg(Acknowledgement, Content, 4, "", {{Observe, "\x01\x02\x03"}}, "")},
      {"length 12 fits the nibble", Bytes{0x40, 0x01, 0, 0, 0xBC} + filled(12, 'p'),
       msg(Confirmable, GET, 0, "", {{UriPath, std::string(12, 'p')}}, "")},
      {"length 13 takes one byte", Bytes{0x40, 0x01, 0, 0, 0xBD, 0x00} + filled(13, 'p'),
       msg(Confirmable, GET, 0, "", {{UriPath, std::string(13, 'p')}}, "")},
      {"length 255 is the path maximum", Bytes{0x40, 0x01, 0, 0, 0xBD, 0xF2} + filled(255, 'p'),
       msg(Confirmable, GET, 0, "", {{UriPath, std::string(255, 'p')}}, "")},
      {"length 269 takes two bytes",
       Bytes{0x40, 0x01, 0, 0, 0xDE, 0x16, 0x00, 0x00} + filled(269, 'u'),
       msg(Confirmable, GET, 0, "", {{ProxyUri, std::string(269, 'u')}}, "")},
      {"proxy uri at its maximum 1034",
       Bytes{0x40, 0x01, 0, 0, 0xDE, 0x16, 0x02, 0xFD} + filled(1034, 'u'),
       msg(Confirmable, GET, 0, "", {{ProxyUri, std::string(1034, 'u')}}, "")},
      {"delta 13 and above", Bytes{0x40, 0x01, 0, 0, 0xD1, 0x01, 0x05, 0xD0, 0x21},
       msg(Confirmable, GET, 0, "", {{MaxAge, "\x05"}, {Size1, ""}}, "")},
      {"every kept option",
       Bytes{0x40, 0x01, 0,    0,   0x10, 0x21, 'h',  0x11, 'e', 0x10, 0x10, 0x10, 0x10, 0x30,
             0x10, 0x20, 0x11, 'q', 0x20, 0x30, 0xD1, 0x02, 'u', 0x41, 's',  0xD0, 0x08},
       msg(Confirmable, GET, 0, "",
           {{IfMatch, ""},
            {UriHost, "h"},
            {ETag, "e"},
            {IfNoneMatch, ""},
            {Observe, ""},
            {UriPort, ""},
            {LocationPath, ""},
            {UriPath, ""},
            {ContentFormat, ""},
            {MaxAge, ""},
            {UriQuery, "q"},
            {Accept, ""},
            {LocationQuery, ""},
            {ProxyUri, "u"},
            {ProxyScheme, "s"},
            {Size1, ""}},
           "")},
      {"payload of one byte", Bytes{0x50, 0x03, 0, 9, 0xFF, 0x00},
       msg(NonConfirmable, PUT, 9, "", {}, std::string(1, '\0'))},
      {"code 0 with content is parsed as it stands", Bytes{0x50, 0x00, 0, 1, 0xB1, 'a', 0xFF, 'x'},
       msg(NonConfirmable, 0, 1, "", {{UriPath, "a"}}, "x")},
  };
}

TEST(CoapMessage, ParsesAndEncodesCanonicalForms) {
  for (const auto& c : canonicalCases()) {
    SCOPED_TRACE(c.name);
    auto parsed = coap::Parse(c.wire);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.m);
    auto encoded = coap::Encode(c.m);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, c.wire);
    // EncodeOrDie allocates exactly this many bytes and EncodeInto is given no length, so a size
    // that is too small would send the write past the buffer.
    EXPECT_EQ(*coap::EncodedSize(c.m), c.wire.size());
    auto head = coap::Check(c.wire);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->type, c.m.type);
    EXPECT_EQ(head->code, c.m.code);
    EXPECT_EQ(head->messageID, c.m.messageID);
  }
}

// Inputs that parse, but whose options are not all kept: the result drops them.
TEST(CoapMessage, DropsOptionsOutsideTheKeptSet) {
  using namespace coap;
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<Option> kept;
  };
  // A dropped option still moves the running option number. In the first case 0xB1 reaches 11,
  // 0xC0 adds 12 to reach 23, which is dropped, and 0xD0 0x18 adds 13 + 24 = 37 to reach 60;
  // counting from 11 instead would give 48. The 2048 case is 269 + 0x06F3, that is 269 + 1779. The
  // length cases sit one step outside a limit, for instance 13 + 0xF3 = 256 for a path value and
  // 269 + 0x02FE = 1035 for a proxy URI.
  const std::vector<Case> cases = {
      {"block2 (23) between kept options",
       {0x40, 1, 0, 0, 0xB1, 'a', 0xC0, 0xD0, 0x18},
       {{UriPath, "a"}, {Size1, ""}}},
      {"unknown 2048 with a 2-byte delta", {0x40, 1, 0, 0, 0xE1, 0x06, 0xF3, 'z'}, {}},
      {"option 0 is reserved", {0x40, 1, 0, 0, 0x01, 'z', 0xB1, 'a'}, {{UriPath, "a"}}},
      {"etag of 0 bytes", {0x40, 1, 0, 0, 0x40}, {}},
      {"etag of 9 bytes", Bytes{0x40, 1, 0, 0, 0x49} + filled(9, 1), {}},
      {"uri host of 0 bytes", {0x40, 1, 0, 0, 0x30}, {}},
      {"if-none-match with a value", {0x40, 1, 0, 0, 0x51, 1}, {}},
      {"observe of 4 bytes", {0x40, 1, 0, 0, 0x64, 1, 2, 3, 4}, {}},
      {"uri port of 3 bytes", {0x40, 1, 0, 0, 0x73, 1, 2, 3}, {}},
      {"content format of 3 bytes", {0x40, 1, 0, 0, 0xC3, 1, 2, 3}, {}},
      {"max age of 5 bytes", {0x40, 1, 0, 0, 0xD5, 0x01, 1, 2, 3, 4, 5}, {}},
      {"uri path of 256 bytes", Bytes{0x40, 1, 0, 0, 0xBD, 0xF3} + filled(256, 'p'), {}},
      {"proxy uri of 1035 bytes",
       Bytes{0x40, 1, 0, 0, 0xDE, 0x16, 0x02, 0xFE} + filled(1035, 'u'),
       {}},
      {"size1 of 5 bytes", {0x40, 1, 0, 0, 0xD5, 0x2F, 1, 2, 3, 4, 5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = coap::Parse(c.wire);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->options, c.kept);
  }
}

TEST(CoapMessage, RejectsMalformedInput) {
  using coap::Errc;
  struct Case {
    const char* name;
    Bytes wire;
    Errc err;
  };
  // 0xE0 0xFF 0xFF alone is 65535 + 269 = 65804, past the largest option number. In the adding-up
  // case 0xFEF2 is 65266, which with 269 gives exactly 65535 and is still allowed, so it is the
  // following 0xB0, 11 more, that fails. The byte 0x0F shows that a reserved length nibble is
  // refused even for option 0, whose value would be dropped, since without a length the next
  // option cannot be found.
  std::vector<Case> cases = {
      {"empty", {}, Errc::tooShort},
      {"three bytes", {0x40, 0x01, 0x00}, Errc::tooShort},
      {"version 0", {0x00, 0x01, 0, 0}, Errc::badVersion},
      {"version 2", {0x80, 0x01, 0, 0}, Errc::badVersion},
      {"version 3", {0xC0, 0x01, 0, 0}, Errc::badVersion},
      {"token shorter than announced", {0x42, 0x01, 0, 0, 0xAA}, Errc::truncatedToken},
      {"delta byte missing", {0x40, 0x01, 0, 0, 0xD0}, Errc::truncatedOption},
      {"second delta byte missing", {0x40, 0x01, 0, 0, 0xE0, 0x00}, Errc::truncatedOption},
      {"length byte missing", {0x40, 0x01, 0, 0, 0xBD}, Errc::truncatedOption},
      {"value shorter than its length", {0x40, 0x01, 0, 0, 0xB4, 't', 'e'}, Errc::truncatedOption},
      {"value past the end after a good option",
       {0x40, 0x01, 0, 0, 0xB1, 'a', 0x03, 'b'},
       Errc::truncatedOption},
      {"delta nibble 15", {0x40, 0x01, 0, 0, 0xF0}, Errc::reservedNibble},
      {"length nibble 15", {0x40, 0x01, 0, 0, 0xBF, 'a'}, Errc::reservedNibble},
      {"length nibble 15 of a dropped option", {0x40, 0x01, 0, 0, 0x0F}, Errc::reservedNibble},
      {"delta past 65535", {0x40, 0x01, 0, 0, 0xE0, 0xFF, 0xFF}, Errc::optionNumberTooBig},
      {"deltas adding up past 65535",
       {0x40, 0x01, 0, 0, 0xE0, 0xFE, 0xF2, 0xB0},
       Errc::optionNumberTooBig},
      {"payload marker at the end", {0x40, 0x01, 0, 0, 0xFF}, Errc::emptyPayload},
      {"payload marker after an option", {0x40, 0x01, 0, 0, 0xB1, 'a', 0xFF}, Errc::emptyPayload},
  };
  // The 15 filler bytes cover even the largest announced length, so the error must come from the
  // length itself and not from missing token bytes. The first byte runs from 0x49 to 0x4F.
  for (std::uint8_t tkl = 9; tkl <= 15; ++tkl)
    cases.push_back({"token length 9 to 15",
                     Bytes{std::uint8_t(0x40 | tkl), 1, 0, 0} + filled(15, 1),
                     Errc::badTokenLength});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = coap::Parse(c.wire);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), coap::make_error_code(c.err));
    EXPECT_FALSE(parsed.error().message().empty());
    // Check has to walk the options too, because faults such as a truncated value lie behind the
    // header. The fuzz target aborts when its error differs from that of Parse.
    auto checked = coap::Check(c.wire);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), coap::make_error_code(c.err));
  }
}

TEST(CoapMessage, EncodesOptionsInAscendingOrderKeepingRepeats) {
  using namespace coap;
  // Encode must sort these by number: a and b (11), the format (12), the query (15). The distances
  // are then 11, 0, 1 and 3, seen as 0xB1, 0x01, 0x11 and 0x31. The sort has to be stable, or the
  // path values a and b could change places. The format's single zero byte is written as given and
  // not shortened to an empty value.
  auto m =
      msg(NonConfirmable, PUT, 5, "",
          {{UriQuery, "q"}, {UriPath, "a"}, {ContentFormat, std::string(1, '\0')}, {UriPath, "b"}},
          "on");
  auto wire = Encode(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire,
            (Bytes{0x50, 0x03, 0, 5, 0xB1, 'a', 0x01, 'b', 0x11, 0x00, 0x31, 'q', 0xFF, 'o', 'n'}));
}

TEST(CoapMessage, EncodesWhatItCannotParseBack) {
  // The encoder checks only what the format cannot carry; options outside the kept set and
  // large deltas are written as given.
  using namespace coap;
  // Option 1000 is written as 0xE0 with 1000 - 269 = 731 = 0x02DB. Option 1001 then has a distance
  // of 1 and a length of 300, giving 0x1E and 300 - 269 = 31 = 0x001F. The header and both option
  // heads make up the 10 bytes compared first, and the 300 value bytes follow.
  auto wire = Encode(msg(Confirmable, 0, 0, "", {{1000, ""}, {1001, std::string(300, 'v')}}, ""));
  ASSERT_TRUE(wire);
  Bytes head(wire->begin(), wire->begin() + 10);
  EXPECT_EQ(head, (Bytes{0x40, 0x00, 0, 0, 0xE0, 0x02, 0xDB, 0x1E, 0x00, 0x1F}));
  EXPECT_EQ(wire->size(), 10u + 300);
  EXPECT_TRUE(Parse(*wire)->options.empty());
}

TEST(CoapMessage, RefusesToEncodeWhatTheFormatCannotCarry) {
  using namespace coap;
  auto longToken = Encode(msg(Confirmable, GET, 0, "123456789", {}, ""));
  ASSERT_FALSE(longToken);
  EXPECT_EQ(longToken.error(), make_error_code(Errc::tokenTooLong));

  auto atLimit = Encode(
      msg(Confirmable, GET, 0, "", {{ProxyUri, std::string(maxOptionValueLength, 'u')}}, ""));
  ASSERT_TRUE(atLimit);
  // The length field's largest value is 0xFFFF, so the limit is 65535 + 269 = 65804 bytes. One
  // byte more has no encoding, hence the error below.
  EXPECT_EQ((Bytes(atLimit->begin() + 4, atLimit->begin() + 8)), (Bytes{0xDE, 0x16, 0xFF, 0xFF}));
  auto overLimit = Encode(
      msg(Confirmable, GET, 0, "", {{ProxyUri, std::string(maxOptionValueLength + 1, 'u')}}, ""));
  ASSERT_FALSE(overLimit);
  EXPECT_EQ(overLimit.error(), make_error_code(Errc::valueTooLong));
}

TEST(CoapMessage, OptionValuesAreReplacedAndRead) {
  using namespace coap;
  Message m = msg(Confirmable, GET, 1, "",
                  {{UriHost, "h"}, {UriPath, "1.3.4"}, {UriPath, "temp"}, {UriQuery, "a=1"}}, "");
  EXPECT_EQ(m.Values(UriPath), (std::vector<std::string>{"1.3.4", "temp"}));
  m.SetValues(UriPath, {"temp"});
  EXPECT_EQ(m.options, (std::vector<Option>{{UriHost, "h"}, {UriPath, "temp"}, {UriQuery, "a=1"}}));
  m.SetValues(UriPath, {});
  EXPECT_EQ(m.options, (std::vector<Option>{{UriHost, "h"}, {UriQuery, "a=1"}}));
  EXPECT_TRUE(m.Values(UriPath).empty());
  // With no path option left to mark the spot, the values must still go in by number: after the
  // host (3) and before the query (15), so the query moves to index 3.
  m.SetValues(UriPath, {"x", "y"});
  EXPECT_EQ(m.Values(UriPath), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.options[1].number, UriPath);
  EXPECT_EQ(m.options[3].number, UriQuery);

  EXPECT_FALSE(m.Uint(ContentFormat));
  // Integers are stored with the high byte first and without leading zero bytes, so 0 becomes an
  // empty value and 0x10000 takes three bytes. That string needs its length given, because a
  // literal would end at the first zero.
  const std::vector<std::pair<std::uint32_t, std::string>> uints = {
      {0, ""}, {50, "\x32"}, {0x1234, "\x12\x34"}, {0x10000, std::string("\x01\x00\x00", 3)}};
  for (const auto& [value, bytes] : uints) {
    m.SetUint(ContentFormat, value);
    EXPECT_EQ(m.Values(ContentFormat), std::vector<std::string>{bytes});
    EXPECT_EQ(m.Uint(ContentFormat), value);
  }
}

TEST(CoapMessage, NamesTypesAndCodes) {
  const std::vector<std::pair<std::uint8_t, const char*>> types = {
      {0, "Confirmable"}, {1, "NonConfirmable"}, {2, "Acknowledgement"},
      {3, "Reset"},       {4, "Unknown (0x4)"},  {255, "Unknown (0xff)"}};
  for (const auto& [t, name] : types) EXPECT_EQ(coap::TypeName(t), name);
  // A response code is its class times 32 plus a detail, so 132 is 4 * 32 + 4. Unnamed numbers are
  // tried beside named ones, such as 142 between 141 and 143.
  const std::vector<std::pair<std::uint8_t, const char*>> codes = {{0, "Unknown (0x0)"},
                                                                   {1, "GET"},
                                                                   {2, "POST"},
                                                                   {3, "PUT"},
                                                                   {4, "DELETE"},
                                                                   {5, "Unknown (0x5)"},
                                                                   {65, "Created"},
                                                                   {66, "Deleted"},
                                                                   {67, "Valid"},
                                                                   {68, "Changed"},
                                                                   {69, "Content"},
                                                                   {70, "Unknown (0x46)"},
                                                                   {128, "BadRequest"},
                                                                   {129, "Unauthorized"},
                                                                   {130, "BadOption"},
                                                                   {131, "Forbidden"},
                                                                   {132, "NotFound"},
                                                                   {133, "MethodNotAllowed"},
                                                                   {134, "NotAcceptable"},
                                                                   {135, "Unknown (0x87)"},
                                                                   {140, "PreconditionFailed"},
                                                                   {141, "RequestEntityTooLarge"},
                                                                   {142, "Unknown (0x8e)"},
                                                                   {143, "UnsupportedMediaType"},
                                                                   {160, "InternalServerError"},
                                                                   {161, "NotImplemented"},
                                                                   {162, "BadGateway"},
                                                                   {163, "ServiceUnavailable"},
                                                                   {164, "GatewayTimeout"},
                                                                   {165, "ProxyingNotSupported"},
                                                                   {166, "Unknown (0xa6)"},
                                                                   {255, "Unknown (0xff)"}};
  for (const auto& [c, name] : codes) EXPECT_EQ(coap::CodeName(c), name);
}

// Random messages of kept options survive encode and parse unchanged.
TEST(CoapMessage, RoundTripsRandomMessages) {
  using namespace coap;
  // Option numbers with the longest value tried for each. A value longer than the parser keeps
  // would be dropped by Parse, and the comparison at the end would fail without any fault in
  // Encode.
  const std::vector<std::pair<std::uint16_t, std::size_t>> pool = {
      {IfMatch, 8},         {UriHost, 255},     {ETag, 8},          {Observe, 3},    {UriPort, 2},
      {UriPath, 255},       {ContentFormat, 2}, {MaxAge, 4},        {UriQuery, 255}, {Accept, 2},
      {LocationQuery, 255}, {ProxyUri, 1034},   {ProxyScheme, 255}, {Size1, 4}};
  // The fixed seed repeats the same messages on each run of one build. Another compiler may draw
  // others, because the order of the two rng calls in one argument list, as for the token, is
  // unspecified.
  std::mt19937 rng(7252);
  for (int i = 0; i < 2000; ++i) {
    Message m;
    m.type = rng() % 4;
    m.code = rng() % 256;
    m.messageID = rng() % 65536;
    m.token = std::string(rng() % 9, char(rng()));
    for (int k = rng() % 6; k > 0; --k) {
      auto [number, max] = pool[rng() % pool.size()];
      // These four are dropped when empty, so their shortest length is 1; the lengths drawn below
      // run from min to max inclusive, for instance 1 + 0..7 for an ETag.
      std::size_t min =
          (number == UriHost || number == ETag || number == ProxyUri || number == ProxyScheme) ? 1
                                                                                               : 0;
      m.options.push_back({number, std::string(min + rng() % (max - min + 1), char(rng()))});
    }
    // Parse returns options in ascending order of number, so m has to be in that form for the
    // comparison; Encode itself does not need it, as it sorts on its own.
    std::stable_sort(m.options.begin(), m.options.end(),
                     [](const Option& a, const Option& b) { return a.number < b.number; });
    // An empty payload must be written without the 0xFF marker, since Parse refuses a marker with
    // nothing behind it.
    m.payload = std::string(rng() % 3 == 0 ? 0 : rng() % 300, char(rng()));
    auto wire = Encode(m);
    ASSERT_TRUE(wire);
    auto back = Parse(*wire);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(*back, m) << "iteration " << i;
  }
}

}  // namespace
