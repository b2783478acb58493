// Tests of the simulated devices' answers and readings.
#include "veksim/devices.hpp"

#include <gtest/gtest.h>

#include "vekcoap/coap_message.hpp"

namespace veksim {
namespace {

// Hands records built in memory straight to each simulated device and checks the records that come
// back, with no bus or socket in between. OnRecord answers are checked for the link they are
// addressed to, and Tick output for what a device sends unasked. Times are passed in as plain
// numbers, so the tests wait for no clock.
vek::Data rec(std::string ch, std::string typ, std::string_view payload) {
  return {std::move(ch), std::move(typ), vek::Bytes::Copy(payload)};
}

TEST(Devices, EchoSendsTheSameRecordBackSharingThePayload) {
  EchoDevice echo("2");
  // The explicit length of 3 keeps the leading zero byte; without it the view would stop there and
  // the payload would be empty.
  vek::Data in = rec("2", "raw", std::string_view("\x00\x01\xff", 3));
  auto out = echo.OnRecord(7, in, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].link, 7u);
  EXPECT_EQ(out[0].td, in);
  // The comparison above would also hold for a copy. Equal data pointers show that both records
  // share one payload buffer.
  EXPECT_EQ(out[0].td.Payload.data(), in.Payload.data());
  EXPECT_FALSE(echo.Period());
}

TEST(Devices, ReadingsPeriodicToAllAndOnRequestToTheSender) {
  ReadingsDevice dev("4", ReadingsConfig{Format::SenmlJson, std::chrono::milliseconds(250), ""});
  EXPECT_EQ(dev.Period(), std::chrono::milliseconds(250));
  auto t = dev.Tick(1700000000);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].link, allLinks);
  EXPECT_EQ(t[0].td.Ch, "4");
  EXPECT_EQ(t[0].td.Typ, "senml_json");
  // The configured name is empty, so the base name is built from the route: route 4 gives
  // "veksim:4:".
  EXPECT_NE(t[0].td.Payload.view().find("\"bn\":\"veksim:4:\""), std::string_view::npos);

  auto r = dev.OnRecord(3, rec("4", "text", "read"), 1700000001);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].link, 3u);
  EXPECT_EQ(r[0].td.Typ, "senml_json");
  EXPECT_NE(r[0].td.Payload, t[0].td.Payload);  // the next sample
}

TEST(Devices, ReadingsLabelPerFormat) {
  const std::pair<Format, const char*> cases[] = {{Format::Text, "text"},
                                                  {Format::SenmlJson, "senml_json"},
                                                  {Format::Cbor, "cbor"},
                                                  {Format::SenmlCbor, "senml_cbor"}};
  for (auto [f, label] : cases) {
    ReadingsDevice dev("4", ReadingsConfig{f, std::chrono::milliseconds(1000), "n:"});
    EXPECT_EQ(dev.Tick(0).at(0).td.Typ, label);
  }
}

TEST(Devices, CoapAnswersCoapRecordsOnly) {
  CoapBusDevice dev("1.3.4", CoapConfig{});
  coap::Message m;
  m.type = coap::Confirmable;
  m.code = coap::GET;
  m.messageID = 321;
  m.token = "ab";
  m.SetValues(coap::UriPath, {"led"});
  auto bytes = coap::Encode(m).value();
  vek::Data req{"1.3.4", "coap", vek::Bytes::Copy(bytes)};

  auto out = dev.OnRecord(5, req, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].link, 5u);
  EXPECT_EQ(out[0].td.Ch, "1.3.4");
  EXPECT_EQ(out[0].td.Typ, "coap");
  auto reply = coap::Parse(out[0].td.Payload.span()).value();
  EXPECT_EQ(reply.messageID, 321);
  EXPECT_EQ(reply.token, "ab");
  EXPECT_EQ(reply.payload, "off");

  // The request bytes stay the same and only the label changes, so an empty answer shows that the
  // device goes by the label, not by the content.
  req.Typ = "text";
  EXPECT_TRUE(dev.OnRecord(5, req, 0).empty());

  // Observe notifications go to the observing link only.
  m.SetValues(coap::UriPath, {"clock"});
  // In a GET, Observe 0 registers the sender. Link 9 has not been used above, so the check of
  // n[0].link cannot be met by the earlier request from link 5.
  m.SetUint(coap::Observe, 0);
  dev.OnRecord(9, {"1.3.4", "coap", vek::Bytes::Copy(coap::Encode(m).value())}, 0);
  auto n = dev.Tick(1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].link, 9u);
  // Dropping the link must also drop its observation, or the next Tick would still address link 9.
  dev.LinkGone(9);
  EXPECT_TRUE(dev.Tick(2).empty());
}

TEST(Devices, MakeDeviceByKind) {
  EXPECT_EQ(MakeDevice({"2", EchoConfig{}})->Kind(), "echo");
  EXPECT_EQ(MakeDevice({"4", ReadingsConfig{}})->Kind(), "readings");
  auto c = MakeDevice({"1.3.4", CoapConfig{}});
  EXPECT_EQ(c->Kind(), "coap");
  EXPECT_EQ(c->Route(), "1.3.4");
}

}  // namespace
}  // namespace veksim
