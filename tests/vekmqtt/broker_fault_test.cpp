// A broker that sends what no broker may: malformed packets, topics that are not UTF-8, packets
// over `maxpacket`, a reset in the middle of a packet. The gateway drops that connection, says so
// on the process log, connects again and sends again the publication that the broker had not
// acknowledged: nothing crashes and nothing is lost. Every fault gets its own broker and gateway,
// all running side by side.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/vekmqtt/peers.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::FakeBroker;
using vektest::MqttPacket;
using vektest::MqttPublish;
using vektest::MqttString;
using vektest::Process;
using vektest::Rec;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Fault {
  std::string name;
  Bytes bytes;
  bool reset = false;  // the broker resets the connection after the bytes
  bool logged = true;  // a plain loss of the connection is not reported
  std::vector<std::string> flags = {};
};

std::vector<Fault> faults() {
  const Bytes topic = MqttString("kivo/r/text/1");
  return {
      {"remaining length over 4 bytes", {0x30, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"PUBACK with flags", {0x42, 0x02, 0x00, 0x01}},
      {"SUBACK with flags", {0x91, 0x03, 0x00, 0x01, 0x01}},
      {"PINGRESP with flags", {0xd1, 0x00}},
      {"PUBREL without its flag", {0x60, 0x02, 0x00, 0x01}},
      {"PUBLISH at QoS 3",
       cat({0x36, static_cast<std::uint8_t>(topic.size() + 3)}, cat(topic, {0x00, 0x01, 'x'}))},
      {"reserved type 0", {0x00, 0x00}},
      {"reserved type 15", {0xf0, 0x00}},
      {"PUBLISH at QoS 1 with packet id 0", MqttPublish("kivo/r/text/1", "x", 1, 0)},
      {"PUBACK for packet id 0", {0x40, 0x02, 0x00, 0x00}},
      {"second CONNACK", {0x20, 0x02, 0x00, 0x00}},
      {"topic longer than the packet", {0x30, 0x03, 0x00, 0x10, 'k'}},
      {"PUBACK without its packet id", {0x40, 0x01, 0x00}},
      {"PUBLISH at QoS 1 without packet id", MqttPacket(0x32, topic)},
      {"topic with a byte that is never UTF-8", MqttPublish("kivo/r/text/\xff", "x")},
      {"topic with an overlong encoding", MqttPublish("kivo/r/text/\xc0\xaf", "x")},
      {"topic with a surrogate", MqttPublish("kivo/r/text/\xed\xa0\x80", "x")},
      {"topic with U+0000", MqttPublish(std::string("kivo/r/text/1\0", 14), "x")},
      {"reset in the middle of a packet",
       {0x30, 0x64, 0x00, 0x0d, 'k', 'i', 'v', 'o'},
       true,
       false},
      {"packet over maxpacket",
       MqttPublish("kivo/r/text/1", std::string(8000, 'x')),
       false,
       true,
       {"--maxpacket", "4096"}},
  };
}

// The broker never acknowledges the first connection's publication of "kept", so the gateway
// still holds it when the fault comes.
FakeBroker::Script holdKept() {
  FakeBroker::Script s;
  s.acknowledge = [](const vektest::MqttPublication& p, int conn) {
    return conn != 0 || p.payload != "kept";
  };
  return s;
}

struct Scenario {
  explicit Scenario(Fault f)
      : fault(std::move(f)),
        broker(holdKept()),
        tport(vektest::FreeTcpPort()),
        gw(StartServer(broker.port(), tport, withQos1(fault.flags))) {}
  static std::vector<std::string> withQos1(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"--qos", "1"});
    return flags;
  }
  Fault fault;
  FakeBroker broker;
  std::uint16_t tport;
  Process gw;
  std::optional<BusPeer> peer;
  std::size_t logLines = 0;
  bool armed = false;
};

// The gateway up, with "kept" published and not acknowledged.
void arm(Scenario& r) {
  ASSERT_TRUE(r.broker.WaitFor(Kind::Subscribe, 10s, 0)) << r.gw.Stdout() << r.gw.Stderr();
  r.peer.emplace(BusPeer::Connect(r.tport));
  ASSERT_TRUE(r.peer->Send(Rec("1", "text", "kept")));
  auto p = r.broker.WaitFor(Kind::Publish, 10s, 0);
  ASSERT_TRUE(p) << r.gw.Stderr();
  ASSERT_EQ(p->publication.payload, "kept");
  r.armed = true;
}

void check(Scenario& r, SteadyClock::time_point deadline) {
  if (!r.fault.reset) {
    EXPECT_TRUE(r.broker.WaitFor(Kind::Closed, Left(deadline), 0)) << "connection kept\n"
                                                                   << r.gw.Stderr();
  }
  auto again = r.broker.WaitFor(Kind::Connect, Left(deadline), 1);
  EXPECT_TRUE(again) << "no reconnect\n" << r.gw.Stderr();
  auto p = r.broker.WaitFor(Kind::Publish, Left(deadline), 1);
  ASSERT_TRUE(p) << "unacknowledged publication not sent again\n" << r.gw.Stderr();
  EXPECT_EQ(p->publication.payload, "kept");
  EXPECT_EQ(p->publication.topic, "kivo/t/text/1");
  if (r.fault.logged) {
    EXPECT_GT(Lines(r.gw.Stderr()), r.logLines) << "nothing on the process log";
  }
  EXPECT_TRUE(r.gw.Running()) << r.gw.Stderr();
  // Nothing of the bad packet reached the bus.
  EXPECT_FALSE(r.peer->Receive(100ms));
}

TEST(BrokerFaults, ConnectionDroppedLoggedAndMadeAgainWithoutLoss) {
  std::vector<std::unique_ptr<Scenario>> runs;
  for (Fault& f : faults()) runs.push_back(std::make_unique<Scenario>(std::move(f)));
  for (auto& r : runs) {
    SCOPED_TRACE(r->fault.name);
    arm(*r);
  }
  for (auto& r : runs) {
    if (!r->armed) continue;
    r->logLines = Lines(r->gw.Stderr());
    EXPECT_TRUE(r->broker.Send(0, r->fault.bytes));
    if (r->fault.reset) r->broker.Reset(0);
  }
  const auto deadline = SteadyClock::now() + 10s;
  for (auto& r : runs) {
    SCOPED_TRACE(r->fault.name);
    if (r->armed) check(*r, deadline);
  }
}

TEST(BrokerFaults, PacketsUpToMaxpacketPass) {
  FakeBroker broker;
  auto tport = vektest::FreeTcpPort();
  Process gw = StartServer(broker.port(), tport, {"--maxpacket", "4096"});
  ASSERT_TRUE(broker.WaitFor(Kind::Subscribe, 10s, 0)) << gw.Stdout() << gw.Stderr();
  BusPeer peer = BusPeer::Connect(tport);
  ASSERT_TRUE(gw.WaitStdout("Got incoming connection"));
  const std::string payload(3000, 'y');
  ASSERT_TRUE(broker.Send(0, MqttPublish("kivo/r/text/2", payload)));
  auto td = peer.Receive(5s);
  ASSERT_TRUE(td) << gw.Stderr();
  EXPECT_EQ(*td, Rec("2", "text", payload));
  EXPECT_EQ(broker.Events(Kind::Connect).size(), 1u);
  EXPECT_TRUE(gw.Running());
}

}  // namespace
}  // namespace vekmqtt_test
