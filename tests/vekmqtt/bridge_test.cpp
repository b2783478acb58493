// Both directions through the gateway: bus records to topics, subscribed messages to every open
// link, in server and client mode, with the topic settings.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "tests/vekmqtt/mosquitto.hpp"
#include "vek/codec.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;

// A frame for a type code that has no label: the gateway publishes it with an empty label level.
std::vector<std::uint8_t> unlabelledFrame(std::vector<std::uint8_t> packet, std::uint8_t type,
                                          std::string_view payload) {
  packet.push_back(type);
  packet.insert(packet.end(), payload.begin(), payload.end());
  std::uint16_t crc = vek::checkSum(packet);
  packet.push_back(static_cast<std::uint8_t>(crc & 0xff));
  packet.push_back(static_cast<std::uint8_t>(crc >> 8));
  return vek::CobsEncode(packet);
}

TEST(BusToBroker, TopicsPayloadsAndQos) {
  Broker broker;
  for (int qos : {0, 1, 2}) {
    ServerGateway s(broker, {"--qos", std::to_string(qos)});
    Subscriber sub(broker, {"kivo/#"});
    BusPeer peer = s.Connect();
    const std::string binary("\x00\x01\xff\x00", 4);
    ASSERT_TRUE(peer.Send(Rec("1.3.4", "text", "hello")));
    ASSERT_TRUE(peer.Send(Rec("5", "coap", binary)));
    ASSERT_TRUE(peer.Send(Rec("127.0", "cbor", "")));
    ASSERT_TRUE(peer.SendRaw(unlabelledFrame({0x81, 0x01}, 3, "nolabel")));  // route 1.1
    ASSERT_TRUE(sub.WaitCount(4)) << s.gw.Stdout() << s.gw.Stderr();
    auto m = sub.Messages();
    ASSERT_EQ(m.size(), 4u);
    struct Want {
      const char* topic;
      std::string payload;
    };
    const Want want[] = {{"kivo/t/text/1.3.4", "hello"},
                         {"kivo/t/coap/5", binary},
                         {"kivo/t/cbor/127.0", ""},
                         {"kivo/t//1.1", "nolabel"}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(m[i].topic, want[i].topic) << "qos " << qos;
      EXPECT_EQ(m[i].payload, want[i].payload) << "qos " << qos;
      EXPECT_EQ(m[i].qos, qos) << "qos " << qos;
      EXPECT_FALSE(m[i].retained);
    }
  }
}

TEST(BusToBroker, ClientModeTopicsWithAndWithoutTimestamp) {
  Broker broker;
  for (bool timestamp : {false, true}) {
    Subscriber sub(broker, {"kivo/#"});
    std::vector<std::string> flags;
    if (timestamp) flags.push_back("--timestamp");
    ClientGateway c(broker, flags);
    std::int64_t before = std::time(nullptr);
    ASSERT_TRUE(c.bus.Send(Rec("1.3.4", "text", "hi")));
    ASSERT_TRUE(sub.WaitCount(1));
    std::int64_t after = std::time(nullptr);
    Message m = sub.Messages().at(0);
    EXPECT_EQ(m.payload, "hi");
    if (!timestamp) {
      EXPECT_EQ(m.topic, "kivo/r/text/1.3.4");
      continue;
    }
    ASSERT_TRUE(m.topic.starts_with("kivo/r/")) << m.topic;
    ASSERT_TRUE(m.topic.ends_with("/text/1.3.4")) << m.topic;
    std::string secs = m.topic.substr(7, m.topic.size() - 7 - 11);
    ASSERT_FALSE(secs.empty());
    EXPECT_NE(secs[0], '0');
    std::int64_t t = std::stoll(secs);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

TEST(BrokerToBus, TopicToRecord) {
  Broker broker;
  ClientGateway c(broker);
  std::string hundred;
  for (int i = 0; i < 100; ++i) {
    if (i) hundred += '/';
    hundred += 's';
  }
  struct Case {
    std::string topic;
    vek::Data want;       // the record the link writer gets
    std::string badLine;  // empty: no "Bad topic" line
  };
  const Case cases[] = {
      {"kivo/t/coap/2.1", Rec("2.1", "coap", "m1"), ""},
      {"kivo/t/1603964800/text/1.3.4", Rec("1.3.4", "text", "m2"), ""},
      {"kivo/t/text/", Rec("", "text", "m3"), ""},
      {"kivo/t//1.2", Rec("1.2", "", "m4"), ""},
      {"kivo/t/x", Rec("", "", "m5"), "Bad topic kivo/t/x (1)"},
      {"kivo/t/a/b/c/d", Rec("", "", "m6"), "Bad topic kivo/t/a/b/c/d (4)"},
      {"kivo/t/" + hundred, Rec("", "", "m7"), "Bad topic kivo/t/" + hundred + " (100)"},
      {"kivo/t", Rec("", "", "m8"), "Bad topic kivo/t (0)"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(Publish(broker, k.topic, k.want.Payload.view()));
    auto frame = c.bus.ReceiveFrame();
    ASSERT_TRUE(frame) << k.topic;
    EXPECT_EQ(*frame, vek::Frame(k.want, vek::LabelTable::Full())) << k.topic;
    if (!k.badLine.empty()) {
      EXPECT_TRUE(c.gw.WaitStderr("\n" + k.badLine + "\n", 2s)) << c.gw.Stderr();
    }
  }
  EXPECT_EQ(c.gw.Stderr().find("Bad topic kivo/t/coap"), std::string::npos);
}

TEST(BrokerToBus, ServerFansOutToEveryOpenLink) {
  Broker broker;
  ServerGateway s(broker, {"--verbose"});
  Subscriber sub(broker, {"kivo/t/#"});
  BusPeer a = s.Connect();
  BusPeer b = s.Connect();
  ASSERT_TRUE(Publish(broker, "kivo/r/text/3.1", "to both"));
  for (BusPeer* peer : {&a, &b}) {
    auto td = NextRecord(*peer);
    ASSERT_TRUE(td);
    EXPECT_EQ(*td, Rec("3.1", "text", "to both"));
  }
  // Records from either link go out under their own route and label.
  ASSERT_TRUE(a.Send(Rec("1", "text", "from a")));
  ASSERT_TRUE(b.Send(Rec("2", "raw", "from b")));
  ASSERT_TRUE(sub.WaitCount(2));
  std::vector<std::string> topics;
  for (auto& m : sub.Messages()) topics.push_back(m.topic + " " + m.payload);
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"kivo/t/raw/2 from b", "kivo/t/text/1 from a"}));

  // After one link is closed by its peer, only the other gets later messages.
  std::string before = s.gw.Stdout();
  a.Close();
  ASSERT_TRUE(s.gw.WaitStdout("Connection closed"));
  ASSERT_TRUE(Publish(broker, "kivo/r/text/3.2", "to b only"));
  auto td = NextRecord(b);
  ASSERT_TRUE(td);
  EXPECT_EQ(*td, Rec("3.2", "text", "to b only"));
  EXPECT_TRUE(s.gw.WaitStdout(
      "Subscribed from Topic: kivo/r/text/3.2 Ch: 3.2, Typ: text, Payload 0x74 6F 20 62"));
  // The connection's lines name it the same way.
  std::string out = s.gw.Stdout();
  auto closed = out.find(": Connection closed\n");
  auto lineStart = out.rfind('\n', closed) + 1;
  std::string id = out.substr(lineStart, closed - lineStart);
  EXPECT_NE(out.find(id + ": Got incoming connection\n"), std::string::npos) << out;
}

TEST(BrokerToBus, ServerWithoutLinksDropsAndReports) {
  Broker broker;
  ServerGateway s(broker, {"--verbose"});
  // Subscribed once a probe shows up in the report.
  bool subscribed = false;
  for (int i = 0; i < 50 && !subscribed; ++i) {
    Publish(broker, "kivo/r/text/127.127.127", "probe", 0);
    subscribed = s.gw.WaitStdout("Subscribed from Topic: kivo/r/text/127.127.127", 200ms);
  }
  ASSERT_TRUE(subscribed);
  ASSERT_TRUE(Publish(broker, "kivo/r/text/4", "nobody"));
  ASSERT_TRUE(s.gw.WaitStdout(
      "Subscribed from Topic: kivo/r/text/4 Ch: 4, Typ: text, Payload 0x6E 6F 62 6F 64 79\n"));
  BusPeer late = s.Connect();
  std::vector<vek::Data> others;
  ASSERT_TRUE(WaitSubscribed(broker, late, "kivo/r/", &others));
  EXPECT_TRUE(others.empty()) << "a message with no link open is not kept";
}

TEST(Topics, ReverseAndSubEqualsPub) {
  Broker broker;
  struct Case {
    std::vector<std::string> flags;
    std::string subPrefix;  // where the gateway listens
    std::string pubPrefix;  // where it publishes
  };
  const Case cases[] = {
      {{"--reverse"}, "kivo/r/", "kivo/t/"},
      {{"--topic", "a/b", "--sub", "in", "--pub", "out"}, "a/b/in/", "a/b/out/"},
  };
  for (const Case& k : cases) {
    Subscriber sub(broker, {k.pubPrefix + "#"});
    ClientGateway c(broker, k.flags, k.subPrefix);
    ASSERT_TRUE(c.bus.Send(Rec("9", "text", "x")));
    ASSERT_TRUE(sub.WaitCount(1));
    EXPECT_EQ(sub.Messages().at(0).topic, k.pubPrefix + "text/9");
  }
  // With sub equal to pub the gateway hears its own publications and writes them back.
  ClientGateway loop(broker, {"--sub", "r"}, "kivo/r/");
  ASSERT_TRUE(loop.bus.Send(Rec("1.2", "text", "echo")));
  auto td = NextRecord(loop.bus);
  ASSERT_TRUE(td);
  EXPECT_EQ(*td, Rec("1.2", "text", "echo"));
}

TEST(ClientMode, EndOfLinkPublishesWhatItReadAndExitsZero) {
  Broker broker;
  Subscriber sub(broker, {"kivo/r/#"});
  ClientGateway c(broker, {"--verbose"});
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.bus.Send(Rec("1", "text", std::to_string(i))));
  c.bus.Close();
  EXPECT_EQ(c.gw.Wait(20s), 0) << c.gw.Stderr();
  ASSERT_TRUE(sub.WaitCount(200));
  auto m = sub.Messages();
  ASSERT_EQ(m.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(m[i].payload, std::to_string(i));
  EXPECT_NE(c.gw.Stdout().find(
                "] Published to Topic: kivo/r/text/1, Ch: 1, Typ: text, Payload: 0x31 39 39\n"),
            std::string::npos);
}

// Once the link has ended nothing more is written to it: messages from the broker that arrive
// while the queued publications are still being sent go nowhere, and the gateway ends with status
// 0, not with the failed write of a dead link.
TEST(ClientMode, BrokerMessagesWhileDrainingAreNotWrittenToTheEndedLink) {
  Broker broker;
  Subscriber sub(broker, {"kivo/r/#"});
  ClientGateway c(broker, {"--qos", "2"});
  // With the broker frozen the gateway reads every record and the link's end, and its
  // publications wait.
  broker.Pause();
  constexpr int n = 1000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(c.bus.Send(Rec("1", "text", std::to_string(i))));
  c.bus.Close();
  // Every 10 ms a message for the gateway's subscription, from the moment the broker goes on.
  Process pub = Process::Start({Tool("mosquitto_pub"), "-h", "127.0.0.1", "-p",
                                std::to_string(broker.port()), "-q", "0", "-t", "kivo/t/text/1",
                                "-m", "late", "--repeat", "500", "--repeat-delay", "0.01"});
  std::this_thread::sleep_for(300ms);
  broker.Resume();
  EXPECT_EQ(c.gw.Wait(30s), 0) << c.gw.Stderr();
  EXPECT_EQ(c.gw.Stderr().find("Broken pipe"), std::string::npos) << c.gw.Stderr();
  EXPECT_TRUE(sub.WaitCount(n));
  pub.Signal(SIGTERM);
  pub.Wait();
}

}  // namespace
}  // namespace vekmqtt_test
