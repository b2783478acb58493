// The broker goes away and comes back while the gateway runs: what the links delivered meanwhile
// is published after the reconnect, none lost, in order, and messages from the broker flow again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/vekmqtt/mosquitto.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;

BrokerOptions persistent() {
  BrokerOptions o;
  o.persistence = true;
  o.logPackets = true;
  return o;
}

// A subscriber whose session outlives its connection, so the broker keeps what arrives meanwhile.
Subscriber::Options persistentSub(std::string id) {
  Subscriber::Options o;
  o.qos = 1;
  o.clientId = std::move(id);
  return o;
}

struct Case {
  std::string name;
  std::vector<std::string> flags;
  std::size_t window;  // publications the gateway may send again after losing the connection
};

// Lines of the broker's packet log that start with `head` and concern publications to the
// gateway's topics.
std::size_t countPublishLines(const std::string& log, const std::string& head) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(head);
    if (at != std::string::npos && line.find("'kivo/t/", at) != std::string::npos) ++n;
  }
  return n;
}

void restartScenario(const Case& c) {
  SCOPED_TRACE(c.name);
  Broker broker(persistent());
  const std::string subId = "restart-" + c.name;
  Subscriber sub(broker, {"kivo/t/#"}, persistentSub(subId));
  std::vector<std::string> flags = c.flags;
  flags.push_back("--verbose");
  ServerGateway s(broker, flags);
  Process& gw = s.gw;
  BusPeer peer = s.Connect();

  int next = 0;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i, ++next)
      ASSERT_TRUE(peer.Send(Rec("1", "text", std::to_string(next))));
  };
  send(100);
  ASSERT_TRUE(sub.WaitCount(100));
  send(50);  // some of these are on their way when the broker goes
  broker.Stop();
  ASSERT_TRUE(gw.WaitStderr("lost", 10s)) << gw.Stderr();
  send(150);  // queued while there is no broker
  std::this_thread::sleep_for(1500ms);
  broker.Start();

  const int total = next;
  ASSERT_TRUE(sub.WaitCount(total, 60s)) << sub.Messages().size() << "\n" << gw.Stderr();
  // Give duplicates a moment to show up too.
  std::this_thread::sleep_for(500ms);
  std::vector<int> got;
  for (auto& m : sub.Messages()) got.push_back(std::stoi(m.payload));
  std::vector<int> firsts;
  std::set<int> seen;
  for (int v : got)
    if (seen.insert(v).second) firsts.push_back(v);
  ASSERT_EQ(firsts.size(), static_cast<std::size_t>(total)) << "lost publications";
  for (int i = 0; i < total; ++i) ASSERT_EQ(firsts[i], i) << "out of order";
  // A duplicate comes either from the gateway sending a publication again whose acknowledgement
  // the lost connection took with it, or from the broker delivering again what the subscriber,
  // whose own connection went down too, had not acknowledged. The broker's packet log tells the
  // two apart: the gateway's part must stay within its window.
  const std::string log = broker.Log();
  const std::size_t received = countPublishLines(log, "Received PUBLISH from ");
  const std::size_t redelivered = countPublishLines(log, "Sending PUBLISH to " + subId + " (d1,");
  ASSERT_GE(received, static_cast<std::size_t>(total));
  const std::size_t resent = received - total;
  EXPECT_LE(resent, c.window) << "the gateway sent again more than its window";
  std::string again;  // the values that came more than once, in arrival order
  seen.clear();
  for (int v : got)
    if (!seen.insert(v).second) again += fmt::format(" {}", v);
  EXPECT_LE(got.size() - firsts.size(), resent + redelivered)
      << "duplicates neither the gateway nor the broker sent:" << again;
  EXPECT_TRUE(gw.Running());

  // Messages from the broker reach the bus again after the reconnect.
  bool delivered = false;
  for (int i = 0; i < 20 && !delivered; ++i) {
    Publish(broker, "kivo/r/text/5", "back", 1);
    auto td = NextRecord(peer, 500ms);
    delivered = td && *td == Rec("5", "text", "back");
  }
  EXPECT_TRUE(delivered) << gw.Stderr();
}

TEST(Reconnect, BrokerRestartQos1) {
  // With a kept session the library sends its own publication in flight again on the next
  // connection as well.
  const Case cases[] = {
      {"window1", {"--qos", "1"}, 1},
      {"window20", {"--qos", "1", "--inflight", "20"}, 20},
      {"persist", {"--qos", "1", "--persist", "--clientid", "gw-persist"}, 2},
  };
  for (const Case& c : cases) restartScenario(c);
}

TEST(Reconnect, Qos0RecordsWaitForTheBrokerInsteadOfBeingDropped) {
  Broker broker(persistent());
  Subscriber sub(broker, {"kivo/t/#"}, persistentSub("restart-qos0"));
  ServerGateway s(broker, {"--qos", "0", "--verbose"});
  Process& gw = s.gw;
  BusPeer peer = s.Connect();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(peer.Send(Rec("1", "text", fmt::format("before{}", i))));
  ASSERT_TRUE(sub.WaitCount(20));
  broker.Stop();
  ASSERT_TRUE(gw.WaitStderr("lost", 10s));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(peer.Send(Rec("1", "text", fmt::format("during{}", i))));
  std::this_thread::sleep_for(1s);
  broker.Start();
  ASSERT_TRUE(sub.WaitCount(50, 30s)) << sub.Messages().size();
  auto m = sub.Messages();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(m[20 + i].payload, fmt::format("during{}", i));
}

}  // namespace
}  // namespace vekmqtt_test
