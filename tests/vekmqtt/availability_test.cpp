// The gateway's availability topic: "online", retained, after every connection to the broker,
// and "offline", retained, at the gateway's qos, from the broker when the gateway's connection
// dies without a DISCONNECT.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/vekmqtt/peers.hpp"

namespace vekmqtt_test {
namespace {

using vektest::Process;

const std::string topic = "vek/gateway/availability";

// What a subscriber that comes now finds retained on the topic.
std::optional<Message> retained(const Broker& b) {
  Subscriber late(b, {topic});
  if (!late.WaitCount(1, 5s)) return std::nullopt;
  return late.Messages().at(0);
}

TEST(Availability, OnlineAfterEveryConnectOfflineWhenTheConnectionDies) {
  Broker broker;
  ServerGateway s(broker, {"--availability", topic, "--qos", "2"});
  // The start-up line comes before the connection: a subscriber may be there before "online".
  std::optional<Message> online;
  ASSERT_TRUE(Eventually(
      [&] {
        online = retained(broker);
        return online && online->retained;
      },
      30s))
      << s.gw.Stderr();
  EXPECT_EQ(online->payload, "online");
  EXPECT_TRUE(online->retained);

  // The broker keeps nothing across a restart: "online" comes again with the new connection.
  broker.Stop();
  broker.Start();
  // A subscriber that comes before the gateway is back sees "online" as it is published, not
  // retained; the next one finds it retained.
  std::optional<Message> again;
  ASSERT_TRUE(Eventually(
      [&] {
        again = retained(broker);
        return again && again->retained;
      },
      30s))
      << s.gw.Stderr();
  EXPECT_EQ(again->payload, "online");

  Subscriber watching(broker, {topic});
  ASSERT_TRUE(watching.WaitCount(1));
  s.gw.Signal(SIGKILL);
  ASSERT_TRUE(watching.WaitCount(2, 10s)) << broker.Log();
  EXPECT_EQ(watching.Messages().at(1).payload, "offline");
  auto offline = retained(broker);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->payload, "offline");
  EXPECT_TRUE(offline->retained);
  EXPECT_EQ(offline->qos, 2) << "the will goes at the gateway's qos";
}

TEST(Availability, NothingRetainedWithoutTheSetting) {
  Broker broker;
  ServerGateway s(broker);
  Subscriber all(broker, {"#"});
  EXPECT_FALSE(all.WaitCount(1, 1s));
  s.gw.Signal(SIGKILL);
  EXPECT_FALSE(all.WaitCount(1, 1s)) << "a will without the setting";
}

}  // namespace
}  // namespace vekmqtt_test
