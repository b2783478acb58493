// Tests of the MQTT packet codec: exact bytes, named rejections, every split of the stream.
#include "mqtt/packets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mqtt/test_packets.hpp"

namespace {

using mqtt::Errc;
using mqtt::PacketType;
using mqtt::test::Bytes;
using mqtt::test::Seen;

// The left operand is taken by value, so a chain such as Bytes{...} + text(...) + Bytes{...} keeps
// appending to one temporary instead of copying it. A named left operand is copied and stays as it
// was.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The bytes carry no terminating zero. A plain literal with a zero inside is cut there when it
// becomes a string_view, so callers that need one pass the length as well.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Unlike text, this gives a view and copies nothing, so the characters must outlive whatever holds
// the span. Literals do, and so does a string declared before the cases that use it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Encoding.

struct EncodeCase {
  // encode appends one packet to the buffer it is given and returns the encoder's result. wire is
  // the whole expected packet, fixed header included, without the byte the loop puts in front.
  const char* name;
  std::function<boost::system::result<void>(Bytes&)> encode;
  Bytes wire;
};

TEST(MqttEncode, WritesEachPacketByteForByte) {
  using namespace mqtt;
  const Bytes hello = text("hello");
  const std::vector<EncodeCase> cases = {
      {"CONNECT 3.1.1, clean session, no keep-alive, empty client id",
       [](Bytes& o) { return AppendConnect(o, Connect{}); },
       {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 0}},
      {"CONNECT 3.1.1 with client id and keep-alive 30, session kept",
       [](Bytes& o) {
         // The cleared session flag makes the connect flags 0x00 instead of the 0x02 of the case
         // before. The length is 15: 10 bytes up to the keep-alive, then a two-byte length and the
         // 3 bytes of the id.
         return AppendConnect(o,
                              Connect{.clientId = "vek", .cleanSession = false, .keepAlive = 30});
       },
       Bytes{0x10, 15, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x00, 0, 30, 0, 3} + text("vek")},
      {"CONNECT 3.1 names its protocol MQIsdp at level 3",
       [](Bytes& o) {
         // The name is two bytes longer than MQTT, so the fixed fields take 12 bytes instead of
         // 10. The keep-alive 0x1234 has two different bytes and so proves that the high byte goes
         // first.
         return AppendConnect(
             o, Connect{.level = ProtocolLevel::v31, .clientId = "c", .keepAlive = 0x1234});
       },
       {0x10, 15, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0x12, 0x34, 0, 1, 'c'}},
      {"CONNECT with user name only",
       [](Bytes& o) { return AppendConnect(o, Connect{.clientId = "c", .userName = "u"}); },
       {0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x82, 0, 0, 0, 1, 'c', 0, 1, 'u'}},
      {"CONNECT with an empty user name sets its flag",
       [](Bytes& o) { return AppendConnect(o, Connect{.clientId = "c", .userName = ""}); },
       {0x10, 15, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x82, 0, 0, 0, 1, 'c', 0, 0}},
      {"CONNECT with user name and password (binary)",
       [](Bytes& o) {
         // The explicit length 3 keeps the zero inside the password, and the 0xFF shows that a
         // password need not be UTF-8. The flags are 0x80 for the user name, 0x40 for the password
         // and 0x02 for the clean session, together 0xC2.
         return AppendConnect(
             o,
             Connect{.clientId = "c", .userName = "u", .password = std::string_view("p\0\xFF", 3)});
       },
       {0x10, 21, 0,   4, 'M', 'Q', 'T', 'T', 4,   0xC2, 0,   0,
        0,    1,  'c', 0, 1,   'u', 0,   3,   'p', 0,    0xFF}},
      {"CONNECT with a will at QoS 1, retained, and everything else",
       [](Bytes& o) {
         // The flags add up to 0xEC: user name 0x80, password 0x40, will retain 0x20, will QoS 1
         // shifted to 0x08, and will present 0x04. After the fixed fields the order is client id,
         // will topic, will payload, user name, password, which gives 10 + 3 + 5 + 5 + 3 + 4 = 30
         // bytes.
         return AppendConnect(
             o, Connect{
                    .clientId = "c",
                    .cleanSession = false,
                    .keepAlive = 60,
                    .will = Will{.topic = "w/t", .payload = bytes("bye"), .qos = 1, .retain = true},
                    .userName = "u",
                    .password = "pw"});
       },
       Bytes{0x10, 30, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xEC, 0, 60, 0, 1, 'c', 0, 3} + text("w/t") +
           Bytes{0, 3} + text("bye") + Bytes{0, 1, 'u', 0, 2, 'p', 'w'}},
      {"CONNECT with a will at QoS 2, not retained, empty payload",
       [](Bytes& o) {
         // QoS 2 sits in bits 3 and 4 as 0x10; with will present 0x04 and clean session 0x02 the
         // flags are 0x16. The empty payload still writes its two length bytes, the final 0, 0.
         return AppendConnect(o, Connect{.clientId = "c", .will = Will{.topic = "w", .qos = 2}});
       },
       {0x10, 18, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x16, 0, 0, 0, 1, 'c', 0, 1, 'w', 0, 0}},
      {"PUBLISH QoS 0",
       [&](Bytes& o) { return AppendPublish(o, PublishHeader{.topic = "a/b"}, hello); },
       Bytes{0x30, 10, 0, 3, 'a', '/', 'b'} + hello},
      {"PUBLISH QoS 0 ignores a packet id",
       [&](Bytes& o) { return AppendPublish(o, PublishHeader{.topic = "t", .packetId = 9}, {}); },
       {0x30, 3, 0, 1, 't'}},
      {"PUBLISH QoS 1 retained",
       [&](Bytes& o) {
         // The low four bits of the first byte hold DUP (8), QoS (shifted left by one) and RETAIN
         // (1), so QoS 1 retained is 0x30 + 2 + 1 = 0x33. The packet id stands between topic and
         // payload, high byte first.
         return AppendPublish(
             o, PublishHeader{.topic = "t", .qos = 1, .retain = true, .packetId = 0x0102}, hello);
       },
       Bytes{0x33, 10, 0, 1, 't', 1, 2} + hello},
      {"PUBLISH QoS 2 duplicate",
       [&](Bytes& o) {
         // DUP gives 8 and QoS 2 gives 4, hence 0x3C. 0xFFFF is the highest packet id.
         return AppendPublish(
             o, PublishHeader{.topic = "t", .qos = 2, .dup = true, .packetId = 0xFFFF}, {});
       },
       {0x3C, 5, 0, 1, 't', 0xFF, 0xFF}},
      {"PUBLISH header alone, payload size counted",
       [](Bytes& o) {
         // The remaining length counts the payload that is not written: 3 bytes of topic, 2 of
         // packet id and 200 make 205. That is 1 * 128 + 77, written low group first as 0x4D with
         // the continuation bit (0xCD), then 0x01.
         return AppendPublishHeader(o, PublishHeader{.topic = "t", .qos = 1, .packetId = 7}, 200);
       },
       {0x32, 0xCD, 0x01, 0, 1, 't', 0, 7}},
      {"PUBACK",
       [](Bytes& o) {
         // These acknowledgements are appended without an outcome to check, so the lambda returns
         // a default result, which counts as success, to fit the type of encode.
         AppendPuback(o, 0x1234);
         return boost::system::result<void>();
       },
       {0x40, 2, 0x12, 0x34}},
      {"PUBREC",
       [](Bytes& o) {
         AppendPubrec(o, 1);
         return boost::system::result<void>();
       },
       {0x50, 2, 0, 1}},
      {"PUBREL has flags 0010",
       [](Bytes& o) {
         // The acknowledgements around this one have zero in the low four bits. Here they must be
         // 2, so the first byte is 0x62 and not 0x60.
         AppendPubrel(o, 0xFFFF);
         return boost::system::result<void>();
       },
       {0x62, 2, 0xFF, 0xFF}},
      {"PUBCOMP",
       [](Bytes& o) {
         AppendPubcomp(o, 0x0100);
         return boost::system::result<void>();
       },
       {0x70, 2, 1, 0}},
      {"SUBSCRIBE one filter",
       [](Bytes& o) {
         // SUBSCRIBE needs the same fixed flag bits 0010, hence 0x82. The length 13 is 2 for the
         // packet id, 2 + 8 for the filter and 1 for its QoS.
         const Subscription s[] = {{"kivo/t/#", 1}};
         return AppendSubscribe(o, 10, s);
       },
       Bytes{0x82, 13, 0, 10, 0, 8} + text("kivo/t/#") + Bytes{1}},
      {"SUBSCRIBE several filters",
       [](Bytes& o) {
         // Each filter is followed directly by its own QoS byte, in the order of the array: 2 + 4
         // + 6 + 4 = 16 bytes. The three different QoS values would show a mix-up between entries.
         const Subscription s[] = {{"a", 0}, {"+/b", 2}, {"#", 1}};
         return AppendSubscribe(o, 0x0203, s);
       },
       {0x82, 16, 2, 3, 0, 1, 'a', 0, 0, 3, '+', '/', 'b', 2, 0, 1, '#', 1}},
      {"UNSUBSCRIBE",
       [](Bytes& o) {
         // Filters of an UNSUBSCRIBE have no QoS byte after them, so the length is 2 + 5 + 3 = 10.
         const std::string_view f[] = {"a/+", "#"};
         return AppendUnsubscribe(o, 5, f);
       },
       {0xA2, 10, 0, 5, 0, 3, 'a', '/', '+', 0, 1, '#'}},
      {"PINGREQ",
       [](Bytes& o) {
         AppendPingreq(o);
         return boost::system::result<void>();
       },
       {0xC0, 0}},
      {"DISCONNECT",
       [](Bytes& o) {
         AppendDisconnect(o);
         return boost::system::result<void>();
       },
       {0xE0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An encoder that cleared the buffer or wrote from its start would lose this byte and fail the
    // comparison below.
    Bytes out{0xAA};  // appends after what is there
    auto r = c.encode(out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, Bytes{0xAA} + c.wire);
  }
}

// Callers can collect several packets in one buffer, so a refused packet must leave no partial
// bytes there. The encoders therefore have to find every one of these errors before the output
// changes, or undo what they wrote.
TEST(MqttEncode, RejectsWhatItCannotSendAndLeavesTheOutputAlone) {
  using namespace mqtt;
  // Texts carry a two-byte length, so 65535 is the longest and this is one byte more. Both strings
  // are declared before the cases because bytes(big) is only a view into this one.
  const std::string big(65536, 'x');
  const std::string maxText(65535, 'x');
  // This is a list of one default subscription, not an empty list. It passes the check for
  // noFilters and must fail on its empty filter with emptyTopic.
  const Subscription none[1] = {};
  struct Case {
    const char* name;
    std::function<boost::system::result<void>(Bytes&)> encode;
    Errc err;
  };
  // The closure keeps the filter as a string_view, so the text behind it must live until the case
  // runs. The defaults are valid, so a case names only the value it wants to break.
  auto sub = [](std::string_view filter, std::uint8_t qos = 0, std::uint16_t id = 1) {
    return [=](Bytes& o) {
      const Subscription s[] = {{filter, qos}};
      return AppendSubscribe(o, id, s);
    };
  };
  auto unsub = [](std::string_view filter) {
    return [=](Bytes& o) {
      const std::string_view f[] = {filter};
      return AppendUnsubscribe(o, 1, f);
    };
  };
  // The payload is only a number here. That lets cases reach the 268435455 limit, or SIZE_MAX,
  // without allocating anything.
  auto pub = [](PublishHeader h, std::size_t payload = 0) {
    return [=](Bytes& o) { return AppendPublishHeader(o, h, payload); };
  };
  auto connect = [](Connect c) { return [=](Bytes& o) { return AppendConnect(o, c); }; };
  // The two length cases are one above the limit: topic "t" takes 3 bytes, and 5 with a packet id,
  // so the total is exactly 268435456. With SIZE_MAX a plain sum would wrap round to 2 and look
  // valid, so the check has to survive overflow. Among the bad UTF-8, C0 80 is an overlong zero,
  // ED A0 80 a surrogate, and F4 90 80 80 lies just above U+10FFFF.
  const std::vector<Case> cases = {
      {"password without user name", connect({.password = "p"}), Errc::passwordWithoutUser},
      {"client id over 65535 bytes", connect({.clientId = big}), Errc::textTooLong},
      {"client id not UTF-8", connect({.clientId = "\xC0\x80"}), Errc::badUtf8},
      {"client id with U+0000", connect({.clientId = std::string_view("a\0", 2)}), Errc::nulInText},
      {"user name over 65535 bytes", connect({.userName = big}), Errc::textTooLong},
      {"user name not UTF-8", connect({.userName = "\xFF"}), Errc::badUtf8},
      {"password over 65535 bytes", connect({.userName = "u", .password = big}), Errc::textTooLong},
      {"will at QoS 3", connect({.will = Will{.topic = "w", .qos = 3}}), Errc::badQos},
      {"will topic empty", connect({.will = Will{}}), Errc::emptyTopic},
      {"will topic with a wildcard", connect({.will = Will{.topic = "w/#"}}),
       Errc::wildcardInTopic},
      {"will payload over 65535 bytes",
       connect({.will = Will{.topic = "w", .payload = bytes(big)}}), Errc::textTooLong},
      {"PUBLISH at QoS 3", pub({.topic = "t", .qos = 3, .packetId = 1}), Errc::badQos},
      {"PUBLISH DUP at QoS 0", pub({.topic = "t", .dup = true}), Errc::dupAtQos0},
      {"PUBLISH QoS 1 with packet id 0", pub({.topic = "t", .qos = 1}), Errc::zeroPacketId},
      {"PUBLISH QoS 2 with packet id 0", pub({.topic = "t", .qos = 2}), Errc::zeroPacketId},
      {"PUBLISH empty topic", pub({.topic = ""}), Errc::emptyTopic},
      {"PUBLISH topic with +", pub({.topic = "a/+/b"}), Errc::wildcardInTopic},
      {"PUBLISH topic with #", pub({.topic = "a/#"}), Errc::wildcardInTopic},
      {"PUBLISH topic not UTF-8 (surrogate)", pub({.topic = "a\xED\xA0\x80"}), Errc::badUtf8},
      {"PUBLISH topic with U+0000", pub({.topic = std::string_view("a\0b", 3)}), Errc::nulInText},
      {"PUBLISH topic over 65535 bytes", pub({.topic = big}), Errc::textTooLong},
      {"PUBLISH remaining length 268435456", pub({.topic = "t"}, 268435456 - 3),
       Errc::packetTooLong},
      {"PUBLISH QoS 1 remaining length 268435456",
       pub({.topic = "t", .qos = 1, .packetId = 1}, 268435456 - 5), Errc::packetTooLong},
      {"PUBLISH payload size beyond any length", pub({.topic = "t"}, SIZE_MAX),
       Errc::packetTooLong},
      {"SUBSCRIBE without filters", [](Bytes& o) { return AppendSubscribe(o, 1, {}); },
       Errc::noFilters},
      {"SUBSCRIBE packet id 0", sub("a", 0, 0), Errc::zeroPacketId},
      {"SUBSCRIBE QoS 3", sub("a", 3), Errc::badQos},
      {"SUBSCRIBE empty filter", [&](Bytes& o) { return AppendSubscribe(o, 1, none); },
       Errc::emptyTopic},
      {"SUBSCRIBE # not last", sub("a/#/b"), Errc::badFilter},
      {"SUBSCRIBE # inside a level", sub("a/b#"), Errc::badFilter},
      {"SUBSCRIBE + inside a level", sub("a/b+/c"), Errc::badFilter},
      {"SUBSCRIBE + before text", sub("+b"), Errc::badFilter},
      {"SUBSCRIBE filter not UTF-8", sub("\xF4\x90\x80\x80"), Errc::badUtf8},
      {"SUBSCRIBE filter with U+0000", sub(std::string_view("\0", 1)), Errc::nulInText},
      {"SUBSCRIBE filter over 65535 bytes", sub(big), Errc::textTooLong},
      {"UNSUBSCRIBE without filters", [](Bytes& o) { return AppendUnsubscribe(o, 1, {}); },
       Errc::noFilters},
      {"UNSUBSCRIBE packet id 0",
       [](Bytes& o) {
         // Written out because unsub fixes the packet id at 1.
         const std::string_view f[] = {"a"};
         return AppendUnsubscribe(o, 0, f);
       },
       Errc::zeroPacketId},
      {"UNSUBSCRIBE bad filter", unsub("#/a"), Errc::badFilter},
      {"UNSUBSCRIBE empty filter", unsub(""), Errc::emptyTopic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Existing content is what makes a partial write visible: both lost and added bytes fail the
    // last comparison of the loop.
    Bytes out{1, 2, 3};
    auto r = c.encode(out);
    ASSERT_FALSE(r);
    // Comparing whole error codes checks the category along with the number, so an equal value
    // from another category would not pass.
    EXPECT_EQ(r.error(), mqtt::make_error_code(c.err));
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }

  // The longest texts the format carries are fine.
  Bytes out;
  // The three packets pile up in one buffer; only success matters here, as the exact bytes are
  // covered by the cases above.
  EXPECT_TRUE(AppendConnect(out, Connect{.clientId = maxText}));
  EXPECT_TRUE(AppendPublishHeader(out, PublishHeader{.topic = maxText}, 0));
  EXPECT_TRUE(sub(maxText)(out));
}

TEST(MqttEncode, AcceptsEveryWellPlacedWildcard) {
  // "#" is valid alone or as the last level after a slash, and "+" must fill a whole level. Empty
  // levels count as levels, so "a//+/" passes. The check returns an error code, which is false
  // when the filter is fine.
  for (std::string_view f : {"#", "+", "+/+", "/#", "a/#", "+/a/#", "a//+/", "/", "a b/ü"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(mqtt::CheckTopicFilter(f));
  }
  // These cover characters of one to four UTF-8 bytes, empty levels and a lone space. A leading
  // "$" is no obstacle either.
  for (std::string_view t : {"/", "a", "a//b", " ", "ü/€/𝄞", "$SYS/x"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(mqtt::CheckTopicName(t));
  }
}

// The remaining length in 1 to 4 bytes, at each boundary; the header alone is written.
TEST(MqttEncode, WritesTheRemainingLengthAtEveryBoundary) {
  // remaining is the value to encode, length its expected bytes in the fixed header.
  struct Case {
    std::size_t remaining;
    Bytes length;
  };
  // Each byte holds seven bits, lowest group first, and its top bit says that another follows. So
  // 127 fits in 0x7F, while 128 becomes 0x80, 0x01 (0 + 1 * 128). The pairs sit on both sides of
  // each change in size, and the last is the largest value four bytes can hold.
  const std::vector<Case> cases = {
      {5, {0x05}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    Bytes out;
    // The smallest case is 5 because the QoS 2 variant below needs 2 bytes more for its packet id:
    // 5 - 3 - 2 leaves a payload of 0, and anything smaller would wrap.
    const std::size_t payload = c.remaining - 3;  // topic "t" with its length
    ASSERT_TRUE(mqtt::AppendPublishHeader(out, {.topic = "t"}, payload));
    EXPECT_EQ(out, (Bytes{0x30} + c.length + Bytes{0, 1, 't'}));
    // The size function must agree with the encoder, including the bytes of the length field
    // itself. It takes the topic's size, the QoS and the payload size.
    EXPECT_EQ(mqtt::PublishHeaderSize(1, 0, payload), out.size());
    out.clear();
    // Taking 2 off the payload makes up for the packet id, so the remaining length stays the same
    // and c.length can be compared again.
    ASSERT_TRUE(
        mqtt::AppendPublishHeader(out, {.topic = "t", .qos = 2, .packetId = 1}, payload - 2));
    EXPECT_EQ(out, (Bytes{0x34} + c.length + Bytes{0, 1, 't', 0, 1}));
    EXPECT_EQ(mqtt::PublishHeaderSize(1, 2, payload - 2), out.size());
  }
}

// ---- Decoding.

Seen decodeOne(const Bytes& wire, mqtt::ProtocolLevel level = mqtt::ProtocolLevel::v311,
               std::size_t max = mqtt::defaultMaxPacket) {
  // The input must give exactly one result, a packet or an error, and leave nothing pending. After
  // an error this also means that the bytes behind it are dropped.
  mqtt::Decoder d(max, level);
  auto all = mqtt::test::decodeSplit(d, wire, {});
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(d.Pending(), 0u);
  // EXPECT_EQ does not end the function, so an empty list gets here and must not reach front().
  // The default Seen then fails in the caller's comparison.
  return all.empty() ? Seen{} : all.front();
}

Seen publishSeen(std::string topic, Bytes payload, std::uint8_t qos = 0, std::uint16_t id = 0,
                 bool dup = false, bool retain = false) {
  // flags is the low half of the first byte, rebuilt from its parts: QoS 2 with dup gives 8 | 4 =
  // 12, QoS 1 retained gives 2 | 1 = 3. The shift binds tighter than the |, so qos needs no
  // brackets.
  return Seen{.type = PacketType::PUBLISH,
              .flags = std::uint8_t((dup ? 8 : 0) | qos << 1 | (retain ? 1 : 0)),
              .packetId = id,
              .qos = qos,
              .dup = dup,
              .retain = retain,
              .topic = std::move(topic),
              .payload = std::move(payload)};
}

TEST(MqttDecode, DecodesEveryPacketABrokerSends) {
  using mqtt::ConnectReturn;
  using namespace mqtt::test;
  struct Case {
    const char* name;
    Bytes wire;
    Seen want;
  };
  // Fields that an expected value does not name keep their defaults and are still compared, so a
  // decoder that set a field foreign to the packet type would fail. PUBREL alone among the
  // acknowledgements names flags, since its 0010 bits are reported.
  const std::vector<Case> cases = {
      {"CONNACK accepted", {0x20, 2, 0, 0}, {.type = PacketType::CONNACK}},
      {"CONNACK session present",
       {0x20, 2, 1, 0},
       {.type = PacketType::CONNACK, .sessionPresent = true}},
      {"CONNACK refused: protocol version",
       {0x20, 2, 0, 1},
       {.type = PacketType::CONNACK, .returnCode = ConnectReturn::unacceptableProtocolVersion}},
      {"CONNACK refused: not authorized (5, the highest)",
       {0x20, 2, 0, 5},
       {.type = PacketType::CONNACK, .returnCode = ConnectReturn::notAuthorized}},
      {"PUBLISH QoS 0", publish("a/b", text("hi")), publishSeen("a/b", text("hi"))},
      {"PUBLISH QoS 0, empty payload", publish("t", {}), publishSeen("t", {})},
      {"PUBLISH QoS 1 retained", publish("t", {0, 1}, 1, 7, false, true),
       publishSeen("t", {0, 1}, 1, 7, false, true)},
      {"PUBLISH QoS 2 duplicate", publish("t", text("x"), 2, 0xFFFF, true),
       publishSeen("t", text("x"), 2, 0xFFFF, true)},
      {"PUBLISH QoS 0 with DUP is let through", publish("t", {}, 0, 0, true),
       publishSeen("t", {}, 0, 0, true)},
      {"PUBLISH topic of multi-byte characters", publish("ü/€/𝄞", {}), publishSeen("ü/€/𝄞", {})},
      {"PUBLISH topic of 65535 bytes", publish(std::string(65535, 'a'), {9}),
       publishSeen(std::string(65535, 'a'), {9})},
      {"PUBACK", ack(PacketType::PUBACK, 1), {.type = PacketType::PUBACK, .packetId = 1}},
      {"PUBREC", ack(PacketType::PUBREC, 0x1234), {.type = PacketType::PUBREC, .packetId = 0x1234}},
      {"PUBREL",
       ack(PacketType::PUBREL, 0xFFFF),
       {.type = PacketType::PUBREL, .flags = 2, .packetId = 0xFFFF}},
      {"PUBCOMP", ack(PacketType::PUBCOMP, 2), {.type = PacketType::PUBCOMP, .packetId = 2}},
      {"UNSUBACK", ack(PacketType::UNSUBACK, 3), {.type = PacketType::UNSUBACK, .packetId = 3}},
      {"SUBACK one code",
       suback(4, {1}),
       {.type = PacketType::SUBACK, .packetId = 4, .returnCodes = {1}}},
      {"SUBACK every code",
       suback(5, {0, 1, 2, 0x80}),
       {.type = PacketType::SUBACK, .packetId = 5, .returnCodes = {0, 1, 2, 0x80}}},
      {"PINGRESP", pingresp(), {.type = PacketType::PINGRESP}},
      {"PINGRESP with a length in two bytes (not minimal, still 0)",
       {0xD0, 0x80, 0x00},
       {.type = PacketType::PINGRESP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeOne(c.wire), c.want);
  }
}

TEST(MqttDecode, ReadsConnackByTheLevelOfTheConnect) {
  using mqtt::ProtocolLevel;
  // 3.1 has no session-present bit: the byte is unused, whatever it holds.
  for (std::uint8_t b : {0x00, 0x01, 0xFE, 0xFF}) {
    // The cast prints a number; a uint8_t would go into the trace as a character.
    SCOPED_TRACE(int(b));
    // The same first byte 0x01, 0xFE or 0xFF must not change the outcome, and the return code 2 is
    // still read from the second byte.
    Seen s = decodeOne({0x20, 2, b, 2}, ProtocolLevel::v31);
    EXPECT_FALSE(s.ec);
    EXPECT_FALSE(s.sessionPresent);
    EXPECT_EQ(s.returnCode, mqtt::ConnectReturn::identifierRejected);
  }
  // The older level relaxes only the first byte. The return code keeps its limit of 5, and at
  // 3.1.1 a flag byte of 2 sets a reserved bit and is refused.
  EXPECT_EQ(decodeOne({0x20, 2, 0, 6}, ProtocolLevel::v31).ec, Errc::badReturnCode);
  EXPECT_EQ(decodeOne({0x20, 2, 2, 0}, ProtocolLevel::v311).ec, Errc::badConnackFlags);

  mqtt::Decoder d;
  EXPECT_EQ(d.Level(), ProtocolLevel::v311);
  d.SetLevel(ProtocolLevel::v31);
  // The level may be changed after construction and applies to the next packet. The byte 3 has bit
  // 1 set, so at 3.1.1 it would give badConnackFlags. If nothing came out, at(0) would throw and
  // fail the test.
  EXPECT_EQ(mqtt::test::decodeSplit(d, Bytes{0x20, 2, 3, 0}, {}).at(0).sessionPresent, false);
}

// max comes last with a default, so a case gives a fourth value only when it tests the size bound.
struct RejectCase {
  const char* name;
  Bytes wire;
  Errc err;
  std::size_t max = mqtt::defaultMaxPacket;
};

// Checks use EXPECT, so one wrong case does not hide those after it; SCOPED_TRACE tells them
// apart.
void expectRejected(const std::vector<RejectCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s = decodeOne(c.wire, mqtt::ProtocolLevel::v311, c.max);
    EXPECT_EQ(s.ec, mqtt::make_error_code(c.err)) << s.ec.message();
    EXPECT_FALSE(s.ec.message().empty());
  }
}

TEST(MqttDecode, RejectsBadTypesAndFlags) {
  // The order of checks matters as well: a PUBLISH with QoS 3 (0x30 | 3 << 1 = 0x36) has no
  // content at all, yet must report badQos and not truncatedTopic. In the loops the body 2, 0, 1
  // is too long for a PINGRESP and has no codes for a SUBACK, so badFlags must come before
  // badLength.
  std::vector<RejectCase> cases = {
      {"type 0", {0x00, 0}, Errc::reservedType},
      {"type 15", {0xF0, 0}, Errc::reservedType},
      {"CONNECT", {0x10, 0}, Errc::notFromBroker},
      {"SUBSCRIBE", {0x82, 0}, Errc::notFromBroker},
      {"UNSUBSCRIBE", {0xA2, 0}, Errc::notFromBroker},
      {"PINGREQ", {0xC0, 0}, Errc::notFromBroker},
      {"DISCONNECT", {0xE0, 0}, Errc::notFromBroker},
      {"PUBLISH QoS 3", {0x36, 0}, Errc::badQos},
      {"PUBLISH QoS 3 with DUP and RETAIN", {0x3F, 0}, Errc::badQos},
      {"PUBREL flags 0000", {0x60, 2, 0, 1}, Errc::badFlags},
      {"PUBREL flags 0011", {0x63, 2, 0, 1}, Errc::badFlags},
  };
  // Every flag other than 0000 on the types that require it.
  for (std::uint8_t type : {2, 4, 5, 7, 9, 11, 13})
    for (std::uint8_t flags = 1; flags < 16; ++flags)
      cases.push_back({"flags on a type that has none",
                       Bytes{std::uint8_t(type << 4 | flags), 2, 0, 1}, Errc::badFlags});
  // PUBREL is left out of the loop above because its valid flags are 0010 and not 0000; the other
  // fifteen values must fail.
  for (std::uint8_t flags = 0; flags < 16; ++flags)
    if (flags != 2)
      cases.push_back({"PUBREL flags other than 0010", Bytes{std::uint8_t(0x60 | flags), 2, 0, 1},
                       Errc::badFlags});
  expectRejected(cases);
}

TEST(MqttDecode, RejectsBadLengths) {
  // Most oversized cases hold little or no content, since the length alone decides. 0x81, 0x80,
  // 0x80, 0x08 is 1 + 8 * 2097152 = 16777217, which must stay above defaultMaxPacket if that is
  // ever changed. 0x80, 0x01 in the PUBCOMP case is 128, so a length in two bytes is checked
  // against the fixed size too.
  expectRejected({
      // Overlong: more than 4 length bytes, seen at the 4th.
      {"5-byte length", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Errc::lengthOverlong},
      {"5-byte length of zero", {0xD0, 0x80, 0x80, 0x80, 0x80, 0x00}, Errc::lengthOverlong},
      // Above the bound.
      {"length above the default bound", {0x30, 0x81, 0x80, 0x80, 0x08}, Errc::packetTooLarge},
      {"length 268435455 above the default bound",
       {0x30, 0xFF, 0xFF, 0xFF, 0x7F},
       Errc::packetTooLarge},
      {"length one above a bound of 100", {0x30, 101}, Errc::packetTooLarge, 100},
      // Fixed-size packets.
      {"CONNACK of 1", {0x20, 1, 0}, Errc::badLength},
      {"CONNACK of 3", {0x20, 3, 0, 0, 0}, Errc::badLength},
      {"PUBACK of 0", {0x40, 0}, Errc::badLength},
      {"PUBACK of 3", {0x40, 3, 0, 1, 0}, Errc::badLength},
      {"PUBREC of 1", {0x50, 1, 1}, Errc::badLength},
      {"PUBREL of 4", {0x62, 4, 0, 1, 0, 0}, Errc::badLength},
      {"PUBCOMP of 128", Bytes{0x70, 0x80, 0x01} + Bytes(128, 1), Errc::badLength},
      {"UNSUBACK of 0", {0xB0, 0}, Errc::badLength},
      {"UNSUBACK of 3", {0xB0, 3, 0, 1, 0}, Errc::badLength},
      {"PINGRESP of 1", {0xD0, 1, 0}, Errc::badLength},
      {"SUBACK without codes", {0x90, 2, 0, 1}, Errc::badLength},
      {"SUBACK of 1", {0x90, 1, 0}, Errc::badLength},
      {"SUBACK of 0", {0x90, 0}, Errc::badLength},
  });
}

TEST(MqttDecode, RejectsMalformedContents) {
  using namespace mqtt::test;
  // The PUBLISH cases follow the order of the layout: topic length, topic, packet id. In the
  // third, the topic claims 3 bytes and only 2 remain. The helpers publish, ack and suback are
  // used because they write ids and topics that the real encoder refuses. A bad SUBACK code behind
  // good ones shows that the whole list is checked.
  expectRejected({
      // Empty and truncated.
      {"PUBLISH of 0", {0x30, 0}, Errc::truncatedTopic},
      {"PUBLISH of 1", {0x30, 1, 0}, Errc::truncatedTopic},
      {"PUBLISH topic length beyond the packet", {0x30, 4, 0, 3, 'a', 'b'}, Errc::truncatedTopic},
      {"PUBLISH topic length 65535 in a short packet",
       {0x30, 3, 0xFF, 0xFF, 'a'},
       Errc::truncatedTopic},
      {"PUBLISH QoS 1 without packet id", {0x32, 3, 0, 1, 't'}, Errc::missingPacketId},
      {"PUBLISH QoS 2 with half a packet id", {0x34, 4, 0, 1, 't', 0}, Errc::missingPacketId},
      {"PUBLISH empty topic", {0x30, 2, 0, 0}, Errc::emptyTopic},
      // Packet ids.
      {"PUBLISH QoS 1 packet id 0", publish("t", {}, 1, 0), Errc::zeroPacketId},
      {"PUBLISH QoS 2 packet id 0", publish("t", {1}, 2, 0), Errc::zeroPacketId},
      {"PUBACK packet id 0", ack(PacketType::PUBACK, 0), Errc::zeroPacketId},
      {"PUBREC packet id 0", ack(PacketType::PUBREC, 0), Errc::zeroPacketId},
      {"PUBREL packet id 0", ack(PacketType::PUBREL, 0), Errc::zeroPacketId},
      {"PUBCOMP packet id 0", ack(PacketType::PUBCOMP, 0), Errc::zeroPacketId},
      {"UNSUBACK packet id 0", ack(PacketType::UNSUBACK, 0), Errc::zeroPacketId},
      {"SUBACK packet id 0", suback(0, {0}), Errc::zeroPacketId},
      // Topic text.
      {"topic with U+0000", publish(std::string_view("a\0b", 3), {}), Errc::nulInText},
      {"topic with a lone continuation byte", publish("a\x80", {}), Errc::badUtf8},
      {"topic with overlong U+0000", publish("\xC0\x80", {}), Errc::badUtf8},
      {"topic with overlong '/'", publish("\xE0\x80\xAF", {}), Errc::badUtf8},
      {"topic with a surrogate", publish("\xED\xB0\x80", {}), Errc::badUtf8},
      {"topic above U+10FFFF", publish("\xF4\x90\x80\x80", {}), Errc::badUtf8},
      {"topic with a cut sequence", publish("ab\xE2\x82", {}), Errc::badUtf8},
      {"topic with +", publish("a/+", {}), Errc::wildcardInTopic},
      {"topic with #", publish("#", {}), Errc::wildcardInTopic},
      // CONNACK and SUBACK codes.
      {"CONNACK return code 6", {0x20, 2, 0, 6}, Errc::badReturnCode},
      {"CONNACK return code 255", {0x20, 2, 0, 255}, Errc::badReturnCode},
      {"CONNACK flag bit 1", {0x20, 2, 2, 0}, Errc::badConnackFlags},
      {"CONNACK flag bit 7", {0x20, 2, 0x80, 0}, Errc::badConnackFlags},
      {"CONNACK session present with a refusal", {0x20, 2, 1, 4}, Errc::badConnackFlags},
      {"SUBACK code 3", suback(1, {3}), Errc::badSubackCode},
      {"SUBACK code 0x81 after good ones", suback(1, {0, 0x80, 0x81}), Errc::badSubackCode},
      {"SUBACK code 0xFF", suback(1, {0xFF}), Errc::badSubackCode},
  });
}

// Every boundary of the remaining length, decoded whole and in pieces.
TEST(MqttDecode, ReadsTheRemainingLengthAtEveryBoundary) {
  // The boundary at 268435455 is left to the end of the test, where only the header is built
  // instead of a payload of that size.
  for (std::size_t rem : {3u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u}) {
    SCOPED_TRACE(rem);
    Bytes payload(rem - 3);
    // 7 is odd, so the values run through all 256 before repeating, and neighbours differ. A piece
    // lost, doubled or moved by less than 256 bytes changes the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7);
    Bytes wire;
    ASSERT_TRUE(mqtt::AppendPublish(wire, {.topic = "t"}, payload));
    EXPECT_EQ(decodeOne(wire), publishSeen("t", payload));
    // A bound of exactly the remaining length lets it through; one less does not.
    EXPECT_EQ(decodeOne(wire, mqtt::ProtocolLevel::v311, rem), publishSeen("t", payload));
    // The bound applies to the remaining length, not to the whole packet with its fixed header:
    // the same wire passes at rem and fails at rem - 1.
    EXPECT_EQ(decodeOne(wire, mqtt::ProtocolLevel::v311, rem - 1).ec, Errc::packetTooLarge);
    mqtt::Decoder d;
    // These cut after the type byte, after the first length byte, in the middle and before the
    // last byte. At 3 the wire has 5 bytes, so the cuts are 1, 2, 2, 4 and one piece is empty.
    // From 128 on, the second cut falls inside the length field.
    const std::size_t cuts[] = {1, 2, wire.size() / 2, wire.size() - 1};
    auto all = mqtt::test::decodeSplit(d, wire, cuts);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], publishSeen("t", payload));
  }
  // The largest length the format carries, with a bound that allows it: the header is read and
  // the decoder waits for the rest.
  mqtt::Decoder d(mqtt::maxRemainingLength);
  // The topic is complete, but a packet comes out only when all of its content is in. Pending
  // counts all 8 bytes, fixed header included.
  const Bytes head{0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 't'};
  EXPECT_TRUE(mqtt::test::decodeSplit(d, head, {}).empty());
  EXPECT_EQ(d.Pending(), head.size());
  EXPECT_FALSE(d.Error());
}

// ---- The stream decoder.

TEST(MqttDecoder, ReportsHeaderErrorsAsSoonAsTheirBytesAreIn) {
  struct Case {
    const char* name;
    Bytes head;
    Errc err;
  };
  // Each head ends with the byte that settles the error, and none has the content its length
  // promises. A decoder that waited for the whole packet would report nothing.
  const std::vector<Case> cases = {
      {"reserved type", {0xF0}, Errc::reservedType},
      {"flags", {0x41}, Errc::badFlags},
      {"4th length byte continues", {0x30, 0x80, 0x80, 0x80, 0x80}, Errc::lengthOverlong},
      {"too large", {0x30, 0x80, 0x80, 0x80, 0x01}, Errc::packetTooLarge},
      {"fixed size wrong", {0x40, 3}, Errc::badLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
      // The bound is 1048576, and 0x80, 0x80, 0x80, 0x01 means 2097152, so the fourth case is over
      // it.
      mqtt::Decoder d(1 << 20);
      const std::size_t cuts[] = {cut};
      // A cut of 0 stands for no cut: the span is then empty and the head is fed whole.
      auto all = mqtt::test::decodeSplit(d, c.head, std::span(cuts, cut ? 1 : 0));
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].ec, c.err);
      // The error is handed out once as a result and also stays readable on the decoder.
      EXPECT_EQ(d.Error(), c.err);
    }
  }
}

TEST(MqttDecoder, StopsAtTheFirstErrorUntilReset) {
  using namespace mqtt::test;
  // The middle packet is a PUBACK with id 0. The PINGRESP after it is valid but must not come out,
  // since a stream cannot be trusted to be in step after an error.
  const Bytes stream = pingresp() + Bytes{0x40, 2, 0, 0} + pingresp();
  mqtt::Decoder d;
  auto all = decodeSplit(d, stream, {});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, PacketType::PINGRESP);
  EXPECT_EQ(all[1].ec, Errc::zeroPacketId);
  // Nothing more, whatever is fed.
  EXPECT_TRUE(decodeSplit(d, pingresp(), {}).empty());
  EXPECT_EQ(d.Error(), Errc::zeroPacketId);
  // Bytes fed after the error are discarded, so a failed decoder does not grow while its owner
  // keeps reading.
  EXPECT_EQ(d.Pending(), 0u);
  // Reset clears the error and makes the same decoder usable for a new stream.
  d.Reset();
  EXPECT_FALSE(d.Error());
  all = decodeSplit(d, pingresp(), {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, PacketType::PINGRESP);
}

TEST(MqttDecoder, ResetDropsAPartialPacket) {
  using namespace mqtt::test;
  mqtt::Decoder d;
  // The header announces 10 bytes and 2 are there. Were they kept over the reset, the 4 bytes of
  // the PUBACK would be taken as more of this PUBLISH, and at 6 of 10 nothing would come out.
  const Bytes half{0x30, 10, 0, 1};
  EXPECT_TRUE(decodeSplit(d, half, {}).empty());
  EXPECT_EQ(d.Pending(), 4u);
  d.Reset();
  EXPECT_EQ(d.Pending(), 0u);
  auto all = decodeSplit(d, ack(PacketType::PUBACK, 9), {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].packetId, 9);
}

TEST(MqttDecoder, HandsOutPayloadsWithoutCopyingWhenAPacketIsWhole) {
  using namespace mqtt::test;
  // The packets point into this vector, so it must stay alive and unchanged while they are used.
  const Bytes stream = publish("a", text("one")) + publish("b", text("two"), 1, 1);
  mqtt::Decoder d;
  d.Feed(stream);
  auto first = d.Next();
  // There are two layers: the outer value is empty when no packet is ready, the inner one holds a
  // packet or an error.
  ASSERT_TRUE(first && *first);
  // Equal addresses prove that nothing was copied. Type, length, two bytes of topic length and the
  // topic "a" come before the payload, so it starts at 5 and the topic at 4.
  EXPECT_EQ((*first)->payload.data(), stream.data() + 5);
  EXPECT_EQ((*first)->topic.data(), reinterpret_cast<const char*>(stream.data() + 4));
  auto second = d.Next();
  ASSERT_TRUE(second && *second);
  // The first packet is 8 bytes long. In the second, the packet id adds 2 bytes before the
  // payload, so its offset is 7 instead of 5, in all 15.
  EXPECT_EQ((*second)->payload.data(), stream.data() + 8 + 7);
  EXPECT_FALSE(d.Next());
}

// A few streams of several packets, fed split at every point and at every pair of points: the
// same packets (and error) come out.
TEST(MqttDecoder, YieldsTheSamePacketsWhateverTheSplit) {
  using namespace mqtt::test;
  // With topic and packet id the remaining length is 307, so a split can fall between its two
  // length bytes.
  Bytes mid(300);
  for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = std::uint8_t(i);
  const std::vector<std::pair<const char*, Bytes>> streams = {
      {"session start", connack(false, 0) + suback(1, {1}) +
                            publish("kivo/t/coap/2.1", text("{}"), 1, 2) + pingresp()},
      {"QoS 2 flow and a payload with a 2-byte length",
       publish("x/y", mid, 2, 0x0102, true, true) + ack(PacketType::PUBREL, 0x0102) +
           ack(PacketType::PUBREC, 3) + ack(PacketType::PUBCOMP, 3) + ack(PacketType::PUBACK, 4) +
           ack(PacketType::UNSUBACK, 5)},
      {"ends in an error", publish("t", text("a")) + pingresp() + publish("a/+", text("b"))},
      {"ends in a header error", pingresp() + Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"ends in a partial packet", pingresp() + publish("t", text("abc"), 1, 1) + Bytes{0x30, 5}},
  };
  for (const auto& [name, stream] : streams) {
    SCOPED_TRACE(name);
    mqtt::Decoder whole;
    // The unsplit run is the reference. This test therefore shows that splits make no difference;
    // that the packets are right is shown by the tests above.
    const auto want = decodeSplit(whole, stream, {});
    // Without this, two empty lists would compare equal and prove nothing. An error counts as an
    // entry, the cut-off packet at the end of the last stream does not.
    ASSERT_GE(want.size(), 2u);
    for (std::size_t i = 1; i < stream.size(); ++i) {
      // Each split needs a fresh decoder, as an error or a partial packet would carry over to the
      // next.
      mqtt::Decoder d;
      const std::size_t cuts[] = {i};
      ASSERT_EQ(decodeSplit(d, stream, cuts), want) << "split at " << i;
      // Starting at i includes the same cut twice, which feeds an empty piece. The work grows with
      // the square of the length: the QoS 2 stream of 330 bytes already has about 54,000 pairs, so
      // long streams do not belong here.
      for (std::size_t j = i; j < stream.size(); ++j) {
        mqtt::Decoder d2;
        const std::size_t cuts2[] = {i, j};
        ASSERT_EQ(decodeSplit(d2, stream, cuts2), want) << "split at " << i << " and " << j;
      }
    }
  }
}

TEST(MqttDecoder, NamesEveryPacketType) {
  // All sixteen values of the four type bits are covered, so a type read straight from a header
  // byte has a name even when it is reserved.
  const std::vector<std::pair<int, std::string_view>> names = {
      {0, "reserved"},  {1, "CONNECT"},   {2, "CONNACK"},      {3, "PUBLISH"},
      {4, "PUBACK"},    {5, "PUBREC"},    {6, "PUBREL"},       {7, "PUBCOMP"},
      {8, "SUBSCRIBE"}, {9, "SUBACK"},    {10, "UNSUBSCRIBE"}, {11, "UNSUBACK"},
      {12, "PINGREQ"},  {13, "PINGRESP"}, {14, "DISCONNECT"},  {15, "reserved"}};
  for (const auto& [t, name] : names) EXPECT_EQ(mqtt::PacketName(PacketType(t)), name);
  // 6 is one above the highest defined code and must still give a message.
  for (int r = 0; r <= 6; ++r)
    EXPECT_FALSE(mqtt::make_error_code(mqtt::ConnectReturn(r)).message().empty());
  // accepted has the value 0, so its error code tests as false and a caller can treat it as no
  // error.
  EXPECT_FALSE(mqtt::make_error_code(mqtt::ConnectReturn::accepted));
  EXPECT_TRUE(mqtt::make_error_code(mqtt::ConnectReturn::notAuthorized));
  EXPECT_NE(mqtt::make_error_code(mqtt::ConnectReturn::notAuthorized).message(),
            mqtt::make_error_code(mqtt::ConnectReturn::serverUnavailable).message());
}

// Random streams of what a broker sends, fed in random pieces, come out as they went in.
TEST(MqttDecoder, RoundTripsRandomStreams) {
  using namespace mqtt::test;
  // The seed is fixed, so a failing round comes up again on the next run of the same build.
  std::mt19937 rng(3111);
  const std::vector<std::string> topics = {"t", "kivo/t/text/1.3.4", "ü/€", "a//b/", "/"};
  for (int round = 0; round < 300; ++round) {
    Bytes stream;
    std::vector<Seen> want;
    for (int k = 1 + rng() % 8; k > 0; --k) {
      // The range is 1 to 65535, as id 0 would be refused by encoder and decoder alike.
      const std::uint16_t id = std::uint16_t(1 + rng() % 65535);
      // PUBLISH has two of the six values and so comes up twice as often as the others; 5 falls to
      // default.
      switch (rng() % 6) {
        case 0: {
          const bool sp = rng() % 2;
          // A session can be present only when the connection is accepted. With any other code the
          // decoder would stop at badConnackFlags.
          const std::uint8_t code = sp ? 0 : std::uint8_t(rng() % 6);
          stream = stream + connack(sp, code);
          want.push_back({.type = PacketType::CONNACK,
                          .sessionPresent = sp,
                          .returnCode = mqtt::ConnectReturn(code)});
          break;
        }
        case 1:
        case 2: {
          const std::uint8_t qos = rng() % 3;
          // The encoder refuses DUP at QoS 0, so it is drawn only for the higher levels.
          const bool dup = qos > 0 && rng() % 2, retain = rng() % 2;
          // About a third of the payloads go up to 19999 bytes and the rest stay below 40, which
          // gives lengths of one, two and three bytes.
          Bytes payload(rng() % 3 == 0 ? rng() % 20000 : rng() % 40);
          for (auto& b : payload) b = std::uint8_t(rng());
          const std::string& topic = topics[rng() % topics.size()];
          // The client's encoder writes the same form a broker does.
          ASSERT_TRUE(mqtt::AppendPublish(
              stream, {.topic = topic, .qos = qos, .retain = retain, .dup = dup, .packetId = id},
              payload));
          // At QoS 0 the id is not written, so 0 is expected back although the header passed to
          // the encoder had one.
          want.push_back(publishSeen(topic, payload, qos, qos ? id : 0, dup, retain));
          break;
        }
        case 3: {
          const PacketType types[] = {PacketType::PUBACK, PacketType::PUBREC, PacketType::PUBREL,
                                      PacketType::PUBCOMP, PacketType::UNSUBACK};
          const PacketType t = types[rng() % 5];
          stream = stream + ack(t, id);
          // The expected flags follow the type, as PUBREL carries 0010.
          want.push_back(
              {.type = t, .flags = std::uint8_t(t == PacketType::PUBREL ? 2 : 0), .packetId = id});
          break;
        }
        case 4: {
          Bytes codes(1 + rng() % 5);
          // Only these four codes are valid in a SUBACK; any other would end the stream with
          // badSubackCode.
          const std::uint8_t pool[] = {0, 1, 2, 0x80};
          for (auto& c : codes) c = pool[rng() % 4];
          stream = stream + suback(id, codes);
          want.push_back({.type = PacketType::SUBACK, .packetId = id, .returnCodes = codes});
          break;
        }
        default:
          stream = stream + pingresp();
          want.push_back({.type = PacketType::PINGRESP});
      }
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      // The step is at least 1, so the cuts rise and no piece is empty. Most steps are 1 to 12
      // bytes and split headers; about a quarter go up to 5000 and can take in several packets at
      // once.
      at += 1 + rng() % (rng() % 4 == 0 ? 5000 : 12);
      if (at >= stream.size()) break;
      cuts.push_back(at);
    }
    mqtt::Decoder d;
    ASSERT_EQ(decodeSplit(d, stream, cuts), want) << "round " << round;
    // The stream holds whole packets only, so anything left over means the decoder lost its place.
    EXPECT_EQ(d.Pending(), 0u);
  }
}

// Our own SUBSCRIBE and UNSUBSCRIBE, read back by a minimal broker-side reader.
TEST(MqttEncode, SubscribeCarriesEveryFilterInOrder) {
  std::mt19937 rng(883);
  for (int round = 0; round < 200; ++round) {
    // The strings are all in place before subs is filled, so growth of this vector cannot move one
    // after a subscription was made from it.
    std::vector<std::string> filters;
    std::vector<mqtt::Subscription> subs;
    // A filter has up to 202 bytes, so five of them reach at most 2 + 5 * 205 = 1027 and the
    // length takes one or two bytes.
    for (int k = 1 + rng() % 5; k > 0; --k)
      filters.push_back(std::string(1 + rng() % 200, char('a' + rng() % 26)) +
                        (rng() % 2 ? "/#" : ""));
    for (const auto& f : filters) subs.push_back({f, std::uint8_t(rng() % 3)});
    const std::uint16_t id = std::uint16_t(1 + rng() % 65535);
    Bytes wire;
    ASSERT_TRUE(mqtt::AppendSubscribe(wire, id, subs));
    // Fixed header, then id, then (length, filter, qos) to the end.
    ASSERT_EQ(wire[0], 0x82);
    std::size_t rem = 0, at = 1;
    for (int shift = 0;; shift += 7) {
      // Each byte adds seven bits above those already read: 0xAC, 0x02 gives 44 + (2 << 7) = 300.
      // The loop ends at the first byte without the top bit.
      rem |= std::size_t(wire[at] & 0x7F) << shift;
      if (!(wire[at++] & 0x80)) break;
    }
    // This must hold before the walk below, which relies on the length to cover exactly the rest
    // of the buffer.
    ASSERT_EQ(at + rem, wire.size());
    EXPECT_EQ(wire[at] << 8 | wire[at + 1], id);
    at += 2;
    // The walk goes by the subscriptions that were passed in, so a filter out of order, missing or
    // with another's QoS fails at its own place.
    for (const auto& s : subs) {
      const std::size_t n = wire[at] << 8 | wire[at + 1];
      EXPECT_EQ(std::string(wire.begin() + at + 2, wire.begin() + at + 2 + n), s.filter);
      EXPECT_EQ(wire[at + 2 + n], s.qos);
      // Two bytes of length, n of filter and one of QoS lead to the next entry.
      at += 3 + n;
    }
    // Ending exactly here shows that nothing was written after the last filter.
    EXPECT_EQ(at, wire.size());
  }
}

}  // namespace
