// The window of unacknowledged publications: its limit, queue order, acknowledgements in any
// order, and sending again after a lost connection.
#include "vekmqtt/publish_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vekmqtt {
namespace {

mqttPacket pkt(std::string topic) {
  return mqttPacket{std::move(topic), vek::Bytes::Copy("p")};
}

// Sends everything the window offers on a connection; returns topics and attempts.
struct Sent {
  std::vector<std::string> topics;
  std::vector<std::uint64_t> attempts;
};
Sent drain(PublishWindow& w, std::uint64_t conn) {
  Sent s;
  for (int guard = 0; guard < 1000; ++guard) {
    auto n = w.NextToSend(conn);
    if (!n) break;
    s.topics.push_back(n->packet->TopicName);
    s.attempts.push_back(n->attempt);
  }
  return s;
}

using Topics = std::vector<std::string>;

TEST(PublishWindow, OneAtATimeByDefault) {
  PublishWindow w(1);
  EXPECT_TRUE(w.HasRoom());
  w.Add(pkt("a"));
  EXPECT_FALSE(w.HasRoom());
  Sent s = drain(w, 1);
  EXPECT_EQ(s.topics, Topics{"a"});
  EXPECT_EQ(drain(w, 1).topics, Topics{});
  w.Acked(s.attempts[0]);
  EXPECT_TRUE(w.Empty());
  EXPECT_TRUE(w.HasRoom());
}

TEST(PublishWindow, ZeroLimitMeansOne) {
  PublishWindow w(0);
  EXPECT_EQ(w.Limit(), 1u);
}

TEST(PublishWindow, SpansFromOldestUnacknowledged) {
  PublishWindow w(3);
  for (auto t : {"a", "b", "c"}) w.Add(pkt(t));
  EXPECT_FALSE(w.HasRoom());
  Sent s = drain(w, 1);
  EXPECT_EQ(s.topics, (Topics{"a", "b", "c"}));
  w.Acked(s.attempts[1]);
  w.Acked(s.attempts[2]);
  EXPECT_EQ(w.Pending(), 1u);
  EXPECT_FALSE(w.HasRoom()) << "a is still outstanding";
  w.Acked(s.attempts[0]);
  EXPECT_TRUE(w.Empty());
  w.Add(pkt("d"));
  EXPECT_EQ(drain(w, 1).topics, Topics{"d"});
}

TEST(PublishWindow, LostConnectionSendsUnacknowledgedAgainInOrder) {
  PublishWindow w(4);
  for (auto t : {"a", "b", "c", "d"}) w.Add(pkt(t));
  Sent first = drain(w, 1);
  w.Acked(first.attempts[0]);  // a acknowledged before the loss
  w.Acked(first.attempts[2]);  // c too, out of order
  Sent second = drain(w, 2);
  EXPECT_EQ(second.topics, (Topics{"b", "d"}));
  // Late completions of the first connection's sendings no longer count.
  w.Acked(first.attempts[1]);
  w.Acked(first.attempts[3]);
  EXPECT_EQ(w.Pending(), 2u);
  w.Acked(second.attempts[0]);
  w.Acked(second.attempts[1]);
  EXPECT_TRUE(w.Empty());
}

TEST(PublishWindow, AcknowledgementBeforeResendSavesTheDuplicate) {
  PublishWindow w(2);
  w.Add(pkt("a"));
  w.Add(pkt("b"));
  Sent first = drain(w, 1);
  w.Acked(first.attempts[0]);  // arrives after the loss, before the new connection sends
  EXPECT_EQ(drain(w, 2).topics, Topics{"b"});
}

TEST(PublishWindow, FailureStopsTheConnectionUntilTheNext) {
  PublishWindow w(3);
  w.Add(pkt("a"));
  w.Add(pkt("b"));
  Sent first = drain(w, 1);
  w.Add(pkt("c"));
  EXPECT_EQ(w.Failed(first.attempts[0]), 1u);
  EXPECT_EQ(drain(w, 1).topics, Topics{}) << "c must not overtake a";
  Sent second = drain(w, 2);
  EXPECT_EQ(second.topics, (Topics{"a", "b", "c"}));
  // A failure of a superseded sending changes nothing.
  EXPECT_EQ(w.Failed(first.attempts[1]), 0u);
  w.Add(pkt("x"));
  EXPECT_FALSE(w.HasRoom());
  for (auto a : second.attempts) w.Acked(a);
  EXPECT_EQ(drain(w, 2).topics, Topics{"x"});
}

TEST(PublishWindow, IdleWhenNoSendingOfTheConnectionIsOpen) {
  PublishWindow w(3);
  EXPECT_TRUE(w.Idle(1));
  for (auto t : {"a", "b", "c"}) w.Add(pkt(t));
  EXPECT_TRUE(w.Idle(1)) << "added, not sent";
  Sent first = drain(w, 1);
  EXPECT_FALSE(w.Idle(1));
  w.Acked(first.attempts[1]);
  EXPECT_EQ(w.Failed(first.attempts[0]), 1u);
  EXPECT_FALSE(w.Idle(1)) << "c is still open";
  // c's sending on the lost connection does not hold the next one busy, nor free it.
  EXPECT_TRUE(w.Idle(2));
  auto a = w.NextToSend(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->packet->TopicName, "a");
  w.Acked(first.attempts[2]);
  EXPECT_FALSE(w.Idle(2)) << "a is open";
  EXPECT_EQ(drain(w, 2).topics, Topics{}) << "c was acknowledged late";
  w.Failed(first.attempts[0]);  // repeated completions change nothing
  w.Acked(first.attempts[1]);
  EXPECT_FALSE(w.Idle(2));
  w.Acked(a->attempt);
  EXPECT_TRUE(w.Idle(2));
  EXPECT_TRUE(w.Empty());
}

TEST(PublishWindow, UnknownAndRepeatedCompletionsAreIgnored) {
  PublishWindow w(2);
  w.Add(pkt("a"));
  w.Add(pkt("b"));
  Sent s = drain(w, 1);
  w.Acked(12345);
  w.Failed(12345);
  w.Acked(s.attempts[0]);
  w.Acked(s.attempts[0]);
  EXPECT_EQ(w.Pending(), 1u);
  EXPECT_EQ(drain(w, 1).topics, Topics{});
}

TEST(PublishWindow, KeepsQueueOrderOverManyLosses) {
  // Every second connection is lost after two sendings; acknowledgements arrive for some.
  PublishWindow w(5);
  std::vector<std::string> delivered;
  int next = 0;
  for (std::uint64_t conn = 1; conn <= 40; ++conn) {
    while (w.HasRoom() && next < 100) w.Add(pkt(std::to_string(next++)));
    std::vector<std::pair<std::string, std::uint64_t>> sent;
    for (int k = 0; k < (conn % 2 ? 2 : 5); ++k) {
      auto n = w.NextToSend(conn);
      if (!n) break;
      sent.emplace_back(n->packet->TopicName, n->attempt);
    }
    for (auto& [topic, attempt] : sent) {
      delivered.push_back(topic);
      if (conn % 2 == 0) w.Acked(attempt);
    }
  }
  // Duplicates allowed, but the first deliveries of the packets come in queue order.
  std::vector<std::string> firsts;
  for (auto& t : delivered)
    if (std::find(firsts.begin(), firsts.end(), t) == firsts.end()) firsts.push_back(t);
  for (std::size_t i = 0; i < firsts.size(); ++i) EXPECT_EQ(firsts[i], std::to_string(i));
  EXPECT_GE(firsts.size(), 50u);
}

}  // namespace
}  // namespace vekmqtt
