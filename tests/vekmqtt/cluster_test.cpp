// A broker that is a cluster of two rabbitmq-server nodes: the gateway publishes through one node
// at qos 1, a subscriber on the other node receives every record in order, and messages published
// on the other node reach the bus. The routes have one hop: rabbitmq-server's MQTT plugin turns the
// dots in a topic level into level separators.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vekmqtt/peers.hpp"
#include "tests/vekmqtt/rabbitmq.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;

TEST(Cluster, PublishedThroughOneNodeReceivedOnTheOther) {
  RabbitCluster& cluster = SharedRabbitCluster();
  const std::uint16_t a = cluster.MqttPort(0), b = cluster.MqttPort(1);
  Subscriber::Options qos1;
  qos1.qos = 1;
  Subscriber sub(b, {}, {"kivo/r/#"}, qos1);

  // Client mode: the gateway connects to a bus server played by the test.
  BusPeer bus = BusPeer::Listen();
  static vektest::TempDir cfg;
  Process gw =
      Process::Start(GatewayArgs("client", a,
                                 {"--qos", "1", "--turl", "127.0.0.1", "--tport",
                                  std::to_string(bus.port()), "--cfgpath", cfg.path().string()}));
  ASSERT_TRUE(bus.Accept(30s)) << gw.Stdout() << gw.Stderr();

  constexpr int records = 300;
  for (int i = 0; i < records; ++i)
    ASSERT_TRUE(bus.Send(Rec(fmt::format("{}", i % 7 + 1), "text", fmt::format("r{}", i))));
  ASSERT_TRUE(sub.WaitCount(records, 60s)) << sub.Messages().size() << " of " << records << "\n"
                                           << gw.Stderr() << cluster.Log(1);
  auto m = sub.Messages();
  ASSERT_EQ(m.size(), static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i) {
    ASSERT_EQ(m[i].payload, fmt::format("r{}", i)) << "lost or out of order";
    EXPECT_EQ(m[i].topic, fmt::format("kivo/r/text/{}", i % 7 + 1));
    EXPECT_EQ(m[i].qos, 1);
  }

  // The other way: published on the second node, written to the bus by the gateway on the first.
  bool delivered = false;
  for (int i = 0; i < 20 && !delivered; ++i) {
    ASSERT_TRUE(Publish(b, {}, "kivo/t/text/25", "from the other node", 1));
    while (auto td = bus.Receive(500ms))
      if (*td == Rec("25", "text", "from the other node")) delivered = true;
  }
  EXPECT_TRUE(delivered) << gw.Stderr();
  EXPECT_TRUE(gw.Running());
}

}  // namespace
}  // namespace vekmqtt_test
