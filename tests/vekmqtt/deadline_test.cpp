// The gateway's deadlines on a broker that goes silent: a ping after 30 s without traffic, the
// connection given up 10 s after an unanswered ping and made again, and a first connection that
// ends the program when no CONNACK comes within 30 s. Both brokers run side by side, so the test
// takes as long as the longer of the two waits. And the waits between attempts to reconnect: none,
// then 1 s, doubled after every failed attempt, and none again after a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/vekmqtt/peers.hpp"

namespace vekmqtt_test {
namespace {

using vektest::FakeBroker;
using vektest::Process;

TEST(Deadlines, SilentBrokerIsPingedThenLeftAndConnackThatNeverComesIsFatal) {
  FakeBroker::Script noPongs;
  noPongs.answerPings = false;
  FakeBroker silent(noPongs);
  FakeBroker::Script noConnack;
  noConnack.connack = [](int, int) { return FakeBroker::noConnack; };
  FakeBroker mute(noConnack);

  Process pinged = StartServer(silent.port(), vektest::FreeTcpPort());
  Process refused = StartServer(mute.port(), vektest::FreeTcpPort());
  // Waited for on a thread of its own, so that its end is timed while the other broker is
  // watched.
  auto refusedEnd = std::async(std::launch::async, [&refused] {
    auto status = refused.Wait(45s);
    return std::make_pair(status, SteadyClock::now());
  });

  auto connect = silent.WaitFor(Kind::Connect, 10s, 0);
  ASSERT_TRUE(connect) << pinged.Stderr();
  EXPECT_EQ(connect->connect.keepAlive, 30);
  ASSERT_TRUE(silent.WaitFor(Kind::Subscribe, 10s, 0)) << pinged.Stderr();
  const auto muteAccepted = mute.WaitFor(Kind::Accepted, 10s, 0);
  ASSERT_TRUE(mute.WaitFor(Kind::Connect, 10s, 0));

  // Nothing comes from the broker after its SUBACK and nothing is published: the ping is due 30 s
  // after that, looked for every 5 s.
  auto ping = silent.WaitFor(Kind::PingReq, 40s, 0);
  ASSERT_TRUE(ping) << "no PINGREQ within 40 s of silence\n" << pinged.Stderr();
  const auto lastFromBroker = *silent.LastSent(0);
  const double quiet = Seconds(ping->at - lastFromBroker);
  EXPECT_GE(quiet, 29.5);
  EXPECT_LE(quiet, 36.0);

  // The CONNACK deadline: 30 s from the TCP connection, then the program ends.
  auto [status, endedAt] = refusedEnd.get();
  ASSERT_TRUE(status) << "still running 45 s after start without a CONNACK";
  EXPECT_EQ(*status, 1);
  ASSERT_TRUE(muteAccepted);
  const double waited = Seconds(endedAt - muteAccepted->at);
  EXPECT_GE(waited, 28.0) << refused.Stderr();
  EXPECT_LE(waited, 32.0) << refused.Stderr();
  const std::string why = Lower(refused.Stderr());
  EXPECT_NE(why.find("connack"), std::string::npos) << refused.Stderr();
  EXPECT_EQ(why.find("tcp connect timeout"), std::string::npos) << refused.Stderr();
  EXPECT_EQ(mute.Events(Kind::Connect).size(), 1u) << "no second attempt after a time-out";

  // No PINGRESP within 10 s: the connection counts as lost and is made again at once.
  const auto left =
      std::chrono::duration_cast<vektest::Millis>(lastFromBroker + 50s - SteadyClock::now());
  auto again = silent.WaitFor(Kind::Connect, std::max(left, vektest::Millis(0)), 1);
  ASSERT_TRUE(again) << "no new connection within 50 s of silence\n" << pinged.Stderr();
  const double lost = Seconds(again->at - lastFromBroker);
  EXPECT_GE(lost, 39.5);
  EXPECT_LE(lost, 46.0);
  EXPECT_EQ(again->connect.keepAlive, 30);
  EXPECT_TRUE(silent.WaitFor(Kind::Closed, 2s, 0)) << "the lost connection is closed";
  EXPECT_TRUE(pinged.Running()) << pinged.Stderr();
}

TEST(Deadlines, ReconnectAttemptsBackOffAndStartOverAfterASuccess) {
  // The first connection is accepted, the next four are closed at their CONNECT, then accepted.
  FakeBroker::Script s;
  s.connack = [](int, int n) { return n >= 1 && n <= 4 ? FakeBroker::closeConnection : 0; };
  FakeBroker broker(s);
  Process gw = StartServer(broker.port(), vektest::FreeTcpPort());
  ASSERT_TRUE(broker.WaitFor(Kind::Subscribe, 10s, 0)) << gw.Stderr();

  auto lostAt = SteadyClock::now();
  broker.Close(0);
  std::vector<SteadyClock::time_point> attempts;
  for (int conn = 1; conn <= 5; ++conn) {
    auto a = broker.WaitFor(Kind::Connect, 15s, conn);
    ASSERT_TRUE(a) << "attempt " << conn << " did not come\n" << gw.Stderr();
    attempts.push_back(a->at);
  }
  const double expected[] = {0, 1, 2, 4, 8};
  auto previous = lostAt;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const double gap = Seconds(attempts[i] - previous);
    EXPECT_GE(gap, expected[i] * 0.9 - 0.05) << "wait before attempt " << i + 1;
    EXPECT_LE(gap, expected[i] + 1.0) << "wait before attempt " << i + 1;
    previous = attempts[i];
  }

  // After a success the next loss is retried at once again.
  std::this_thread::sleep_for(300ms);  // the CONNACK taken in
  lostAt = SteadyClock::now();
  broker.Close(5);
  auto again = broker.WaitFor(Kind::Connect, 5s, 6);
  ASSERT_TRUE(again) << gw.Stderr();
  EXPECT_LE(Seconds(again->at - lostAt), 1.0);
  EXPECT_TRUE(gw.Running());
}

}  // namespace
}  // namespace vekmqtt_test
