// Tests of the simulated CoAP server's replies.
#include "veksim/coap_device.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vekcoap/coap_message.hpp"

namespace veksim {
namespace {

constexpr double now = 1700000000;  // 22:13:20 UTC
constexpr LinkId linkA = 1, linkB = 2;

// Builds the bytes of one request as a client would send them. The Accept and Observe options are
// left out unless a value is given, and an observe of 0 registers while 1 deregisters.
std::vector<std::uint8_t> request(std::uint8_t type, std::uint8_t code, std::uint16_t id,
                                  std::string token, std::string path, std::string payload = "",
                                  std::optional<std::uint32_t> accept = std::nullopt,
                                  std::optional<std::uint32_t> observe = std::nullopt) {
  coap::Message m;
  m.type = type;
  m.code = code;
  m.messageID = id;
  m.token = std::move(token);
  std::vector<std::string> segs;
  // ".well-known/core" becomes the segments ".well-known" and "core". An empty path skips the loop
  // and gives no segments, while the <= lets a trailing slash add an empty last one.
  for (std::size_t start = 0; !path.empty() && start <= path.size();) {
    auto slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  m.SetValues(coap::UriPath, segs);
  if (accept) m.SetUint(coap::Accept, *accept);
  if (observe) m.SetUint(coap::Observe, *observe);
  m.payload = std::move(payload);
  // value() throws if encoding fails, so a request that cannot be built ends the test instead of
  // reaching the device.
  return coap::Encode(m).value();
}

coap::Message parse(const std::vector<std::uint8_t>& bytes) {
  return coap::Parse(bytes).value();
}

TEST(CoapDevice, Resources) {
  struct Case {
    std::uint8_t code;
    const char* path;
    const char* payload;
    std::optional<std::uint32_t> accept;
    std::uint8_t wantCode;
    std::optional<std::uint32_t> wantFormat;
    const char* wantPayload;  // nullptr: not checked
  };
  // Codes are class * 32 + detail: 69 is 2.05, 132 is 4.04, 133 is 4.05 and 134 is 4.06. The 4.05
  // rows expect neither a format nor a payload, while the 4.04 and 4.06 replies carry a plain
  // text.
  const Case cases[] = {
      {coap::GET, "temp", "", std::nullopt, 69, 0, nullptr},
      {coap::GET, "temp", "", 50, 69, 50, nullptr},
      {coap::GET, "temp", "", 0, 69, 0, nullptr},
      {coap::GET, "temp", "", 41, 134, 0, nullptr},
      {coap::PUT, "temp", "30", std::nullopt, 133, std::nullopt, ""},
      {coap::GET, "led", "", std::nullopt, 69, 0, "off"},
      {coap::POST, "led", "on", std::nullopt, 133, std::nullopt, ""},
      {coap::GET, "info", "", std::nullopt, 69, 40, nullptr},
      {coap::GET, ".well-known/core", "", std::nullopt, 69, 40, nullptr},
      {coap::DELETE, "info", "", std::nullopt, 133, std::nullopt, ""},
      {coap::GET, "gone", "", std::nullopt, 132, 0, "gone"},
      {coap::PUT, "gone", "x", std::nullopt, 132, 0, "gone"},
      {coap::GET, "nothing/here", "", std::nullopt, 132, 0, "no such resource"},
      {coap::GET, "clock", "", std::nullopt, 69, 0, "22:13:20"},
      {coap::GET, "", "", std::nullopt, 69, 0, nullptr},
  };
  for (const Case& c : cases) {
    // A new device for each row keeps the rows independent; the led row expects the initial "off".
    CoapDevice dev("1.3.4", CoapConfig{});
    auto reply = dev.Handle(
        linkA, request(coap::Confirmable, c.code, 77, "tk", c.path, c.payload, c.accept), now);
    ASSERT_TRUE(reply) << c.path;
    coap::Message m = parse(*reply);
    EXPECT_EQ(m.type, coap::Acknowledgement) << c.path;
    EXPECT_EQ(m.messageID, 77) << c.path;
    EXPECT_EQ(m.token, "tk") << c.path;
    EXPECT_EQ(m.code, c.wantCode) << c.path << " " << int(c.code);
    // Both sides are optionals, so a wantFormat of nullopt demands that the option is absent, not
    // that it is 0.
    EXPECT_EQ(m.Uint(coap::ContentFormat), c.wantFormat) << c.path;
    if (c.wantPayload) {
      EXPECT_EQ(m.payload, c.wantPayload) << c.path;
    }
  }
}

TEST(CoapDevice, TempForms) {
  // The first value is the format used when a request has no Accept option: 0, plain text, here
  // and 50, JSON, for the second device.
  CoapDevice text("1.3.4", CoapConfig{0, std::chrono::milliseconds(1000)});
  auto m = parse(*text.Handle(linkA, request(coap::NonConfirmable, coap::GET, 5, "", "temp"), now));
  double t = std::stod(m.payload);
  // The reading comes from MakeSample, so the test checks a range instead of an exact value.
  EXPECT_GT(t, 15);
  EXPECT_LT(t, 30);

  CoapDevice json("1.3.4", CoapConfig{50, std::chrono::milliseconds(1000)});
  m = parse(*json.Handle(linkA, request(coap::NonConfirmable, coap::GET, 6, "", "temp"), now));
  EXPECT_EQ(m.Uint(coap::ContentFormat), 50u);
  auto j = nlohmann::json::parse(m.payload);
  // Both devices have the same route and are asked at the same time, so they report the same
  // reading. Both forms print two decimals and therefore parse to the same double.
  EXPECT_DOUBLE_EQ(j["temp"].get<double>(), t);
  EXPECT_EQ(j["unit"], "Cel");
  // Accept wins over the configured form.
  m = parse(
      *json.Handle(linkA, request(coap::NonConfirmable, coap::GET, 7, "", "temp", "", 0), now));
  auto plain = text.Handle(linkA, request(coap::NonConfirmable, coap::GET, 8, "", "temp"), now);
  EXPECT_EQ(m.payload, parse(plain.value()).payload);
}

TEST(CoapDevice, ReplyKeepsMessageIdAndTokenByType) {
  // The values sit at the edges: 999 is the last ID of the HTTP side, 65535 the largest a 16-bit
  // field holds, and eight bytes the longest token CoAP allows.
  CoapDevice dev("7", CoapConfig{});
  auto m = parse(*dev.Handle(linkA, request(coap::NonConfirmable, coap::GET, 999, "", "led"), now));
  EXPECT_EQ(m.type, coap::NonConfirmable);  // the HTTP side matches replies by Message ID
  EXPECT_EQ(m.messageID, 999);
  EXPECT_EQ(m.token, "");
  m = parse(
      *dev.Handle(linkA, request(coap::Confirmable, coap::GET, 65535, "12345678", "led"), now));
  EXPECT_EQ(m.type, coap::Acknowledgement);
  EXPECT_EQ(m.messageID, 65535);
  EXPECT_EQ(m.token, "12345678");
}

TEST(CoapDevice, Led) {
  CoapDevice dev("7", CoapConfig{});
  struct Step {
    const char* put;
    std::uint8_t wantCode;
    const char* wantState;
  };
  // The steps share one device, so each expected state builds on the step before and the order
  // matters. "OFF" and " 1\n" need the lowering and trimming of the payload; "maybe" and the empty
  // payload get 4.00 (128) and leave the led off.
  const Step steps[] = {
      {"on", 68, "on"},     {"OFF", 68, "off"},   {" 1\n", 68, "on"},    {"toggle", 68, "off"},
      {"toggle", 68, "on"}, {"false", 68, "off"}, {"maybe", 128, "off"}, {"", 128, "off"},
  };
  std::uint16_t id = 1;
  for (const Step& s : steps) {
    auto m = parse(
        *dev.Handle(linkA, request(coap::Confirmable, coap::PUT, id++, "t", "led", s.put), now));
    EXPECT_EQ(m.code, s.wantCode) << s.put;
    // A separate GET shows that the PUT changed the stored state, or kept it after a refusal, and
    // not just the text of its own reply.
    auto g =
        parse(*dev.Handle(linkA, request(coap::Confirmable, coap::GET, id++, "t", "led"), now));
    EXPECT_EQ(g.payload, s.wantState) << s.put;
    EXPECT_EQ(dev.Led(), std::string(s.wantState) == "on");
  }
}

TEST(CoapDevice, NoAnswer) {
  CoapDevice dev("7", CoapConfig{});
  // The silent resource, in both message types.
  EXPECT_FALSE(dev.Handle(linkA, request(coap::Confirmable, coap::GET, 1, "t", "silent"), now));
  EXPECT_FALSE(dev.Handle(linkA, request(coap::NonConfirmable, coap::GET, 2, "t", "silent"), now));
  // Silence from this resource is intended behaviour of the device, so it does not count as an
  // ignored message.
  EXPECT_EQ(dev.Ignored(), 0u);
  // Not CoAP, a response, an acknowledgement, an empty non-confirmable message.
  const std::vector<std::vector<std::uint8_t>> ignored = {
      {},
      {0x40},
      {0x80, 0x01, 0x00, 0x01},  // version 2
      request(coap::Confirmable, 69, 3, "t", "temp"),
      request(coap::Acknowledgement, 0, 4, "", ""),
      request(coap::NonConfirmable, 0, 5, "", ""),
  };
  // Each entry leaves Handle through one of its counting exits: a failed parse, a response or
  // acknowledgement, or an empty message that is not confirmable. The counter was 0 before the
  // loop, so it must end at the size of the list.
  for (const auto& bytes : ignored) EXPECT_FALSE(dev.Handle(linkA, bytes, now));
  EXPECT_EQ(dev.Ignored(), ignored.size());
}

TEST(CoapDevice, PingGetsReset) {
  CoapDevice dev("7", CoapConfig{});
  auto reply = dev.Handle(linkA, request(coap::Confirmable, 0, 4242, "", ""), now);
  ASSERT_TRUE(reply);
  auto m = parse(*reply);
  EXPECT_EQ(m.type, coap::Reset);
  EXPECT_EQ(m.code, 0);
  EXPECT_EQ(m.messageID, 4242);
  // Four bytes are the CoAP header alone, which shows that no token, option or payload was added.
  EXPECT_EQ(reply->size(), 4u);
}

TEST(CoapDevice, Observe) {
  CoapDevice dev("7", CoapConfig{});
  EXPECT_TRUE(dev.Notify(now).empty());

  auto reg = parse(
      *dev.Handle(linkA, request(coap::Confirmable, coap::GET, 10, "oa", "clock", "", {}, 0), now));
  ASSERT_TRUE(reg.Uint(coap::Observe));
  // Replies to registrations and notifications draw on one counter. This reply takes 2 and the two
  // registrations of linkB take 3 and 4, so the notifications below carry 5 and 6.
  std::uint32_t seq = *reg.Uint(coap::Observe);
  EXPECT_EQ(dev.Observers(), 1u);
  // A plain GET does not register; one from another link does.
  dev.Handle(linkB, request(coap::Confirmable, coap::GET, 11, "ob", "clock"), now);
  EXPECT_EQ(dev.Observers(), 1u);
  dev.Handle(linkB, request(coap::Confirmable, coap::GET, 12, "ob", "clock", "", {}, 0), now);
  EXPECT_EQ(dev.Observers(), 2u);
  // Registering the same token again replaces, not adds.
  dev.Handle(linkB, request(coap::Confirmable, coap::GET, 13, "ob", "clock", "", {}, 0), now);
  EXPECT_EQ(dev.Observers(), 2u);

  // One second later, so the payload must be 22:13:21 and not the time of registration.
  auto ns = dev.Notify(now + 1);
  ASSERT_EQ(ns.size(), 2u);
  std::uint16_t lastIdA = 0;
  for (auto& n : ns) {
    auto m = parse(n.bytes);
    EXPECT_EQ(m.type, coap::NonConfirmable);
    EXPECT_EQ(m.code, coap::Content);
    EXPECT_GE(m.messageID, CoapDevice::firstNotifyId);
    // seq moves along with the loop, so the second notification must also exceed the first, not
    // only the registration.
    EXPECT_GT(*m.Uint(coap::Observe), seq);
    seq = *m.Uint(coap::Observe);
    EXPECT_EQ(m.token, n.link == linkA ? "oa" : "ob");
    EXPECT_EQ(m.payload, "22:13:21");
    if (n.link == linkA) lastIdA = m.messageID;
  }
  EXPECT_NE(parse(ns[0].bytes).messageID, parse(ns[1].bytes).messageID);

  // A Reset to A's notification ends A's observation; a Reset with another ID does not.
  coap::Message rst;
  rst.type = coap::Reset;
  // A's notification was the first one sent and has ID 10000, so 10100 belongs to no notification
  // and the Reset must change nothing.
  rst.messageID = static_cast<std::uint16_t>(lastIdA + 100);
  EXPECT_FALSE(dev.Handle(linkA, coap::Encode(rst).value(), now));
  EXPECT_EQ(dev.Observers(), 2u);
  rst.messageID = lastIdA;
  EXPECT_FALSE(dev.Handle(linkA, coap::Encode(rst).value(), now));
  EXPECT_EQ(dev.Observers(), 1u);

  // Deregistration with Observe 1, and a gone link, end observations too.
  dev.Handle(linkA, request(coap::Confirmable, coap::GET, 20, "oa", "clock", "", {}, 0), now);
  EXPECT_EQ(dev.Observers(), 2u);
  // The final 1 is the Observe value that deregisters. The token has to be "oa" again, since
  // observers are found by link and token together.
  dev.Handle(linkA, request(coap::Confirmable, coap::GET, 21, "oa", "clock", "", {}, 1), now);
  EXPECT_EQ(dev.Observers(), 1u);
  dev.LinkGone(linkB);
  EXPECT_EQ(dev.Observers(), 0u);
  EXPECT_TRUE(dev.Notify(now).empty());
}

TEST(CoapDevice, ObserversAreBounded) {
  CoapDevice dev("7", CoapConfig{});
  // This makes 21 registrations with the tokens "0" to "20", all different, so none replaces its
  // own entry. From the seventeenth on, each pushes out the oldest, and "0" to "4" are lost.
  for (std::size_t i = 0; i < CoapDevice::maxObservers + 5; ++i)
    dev.Handle(linkA,
               request(coap::NonConfirmable, coap::GET, static_cast<std::uint16_t>(i),
                       std::to_string(i), "clock", "", {}, 0),
               now);
  EXPECT_EQ(dev.Observers(), CoapDevice::maxObservers);
  // The oldest went: the first notification is for token 5.
  EXPECT_EQ(parse(dev.Notify(now).front().bytes).token, "5");
}

TEST(CoapDevice, NotificationIdsWrapAboveTheHttpRange) {
  CoapDevice dev("7", CoapConfig{});
  dev.Handle(linkA, request(coap::NonConfirmable, coap::GET, 1, "t", "clock", "", {}, 0), now);
  std::uint16_t prev = 0;
  bool wrapped = false;
  // The IDs from 10000 to 65535 are 55536 values, so 70000 notifications pass the end exactly
  // once.
  for (int i = 0; i < 70000; ++i) {
    std::uint16_t id = parse(dev.Notify(now).front().bytes).messageID;
    ASSERT_GE(id, CoapDevice::firstNotifyId);
    // In the first round prev is not yet a real ID, so i skips it. prev + 1 is computed as int:
    // after 65535 it is 65536, which no ID equals, so the wrap enters this branch.
    if (i && id != prev + 1) {
      EXPECT_EQ(prev, 0xffff);
      EXPECT_EQ(id, CoapDevice::firstNotifyId);
      wrapped = true;
    }
    prev = id;
  }
  // Without this check the test would also pass if the loop ended before the wrap.
  EXPECT_TRUE(wrapped);
}

}  // namespace
}  // namespace veksim
