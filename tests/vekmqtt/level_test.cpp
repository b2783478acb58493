// The protocol level the gateway asks for: MQTT 3.1.1 first; one more attempt at MQTT 3.1
// ("MQIsdp", level 3) when the broker refuses it with any CONNACK code or closes the connection
// without one; the program ends when that is refused too; and reconnects keep the level that the
// broker accepted. Every case has its own broker and gateway, all running side by side.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/vekmqtt/peers.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::FakeBroker;
using vektest::Process;
using vektest::Rec;

// One broker, the gateway against it, and its bus port.
struct Rig {
  explicit Rig(FakeBroker::Script s, std::vector<std::string> flags = {})
      : broker(std::move(s)),
        tport(vektest::FreeTcpPort()),
        gw(StartServer(broker.port(), tport, std::move(flags))) {}
  FakeBroker broker;
  std::uint16_t tport;
  Process gw;
};

// A record from a bus link is published on connection `conn`.
void expectPublishes(Rig& s, int conn, const std::string& payload) {
  BusPeer peer = BusPeer::Connect(s.tport);
  ASSERT_TRUE(s.gw.WaitStdout("Got incoming connection")) << s.gw.Stdout() << s.gw.Stderr();
  ASSERT_TRUE(peer.Send(Rec("1.3.4", "text", payload)));
  std::size_t skip = 0;
  for (;; ++skip) {
    auto p = s.broker.WaitFor(Kind::Publish, 5s, conn, skip);
    ASSERT_TRUE(p) << "not published: " << payload << "\n" << s.gw.Stderr();
    if (p->publication.payload != payload) continue;
    EXPECT_EQ(p->publication.topic, "kivo/t/text/1.3.4");
    EXPECT_EQ(p->publication.qos, 1);
    return;
  }
}

void expectLevels(const FakeBroker& b, std::vector<int> levels) {
  std::vector<int> got;
  for (auto& e : b.Events(Kind::Connect)) {
    got.push_back(e.connect.level);
    EXPECT_EQ(e.connect.protocol, e.connect.level == 4 ? "MQTT" : "MQIsdp");
  }
  EXPECT_EQ(got, levels);
}

const char* const meanings[] = {"",
                                "unacceptable protocol version",
                                "identifier rejected",
                                "server unavailable",
                                "bad user name or password",
                                "not authorized"};

TEST(Level, EveryRefusalOf311IsFollowedByOneAttemptAt31) {
  struct Case {
    int code;       // CONNACK code for level 4
    bool accept31;  // level 3 accepted, or refused with the same code
    std::unique_ptr<Rig> setup;
  };
  std::vector<Case> cases;
  for (int code = 1; code <= 5; ++code)
    for (bool accept31 : {true, false}) {
      FakeBroker::Script s;
      s.connack = [code, accept31](int level, int) { return level == 4 || !accept31 ? code : 0; };
      cases.push_back({code, accept31, std::make_unique<Rig>(std::move(s))});
    }
  const auto deadline = SteadyClock::now() + 15s;
  for (Case& c : cases) {
    SCOPED_TRACE(fmt::format("code {}, 3.1 {}", c.code, c.accept31 ? "accepted" : "refused"));
    Rig& s = *c.setup;
    if (c.accept31) {
      if (!s.broker.WaitFor(Kind::Subscribe, Left(deadline), 1)) {
        ADD_FAILURE() << "not subscribed at level 3\n" << s.gw.Stderr();
        continue;
      }
      expectPublishes(s, 1, fmt::format("at level 3 after code {}", c.code));
      EXPECT_TRUE(s.gw.Running());
    } else {
      EXPECT_EQ(s.gw.Wait(Left(deadline)), 1) << s.gw.Stderr();
      EXPECT_NE(Lower(s.gw.Stderr()).find(meanings[c.code]), std::string::npos) << s.gw.Stderr();
    }
    expectLevels(s.broker, {4, 3});
  }
}

TEST(Level, ConnectionClosedWithoutConnackIsFollowedByOneAttemptAt31) {
  FakeBroker::Script closeOn4;
  closeOn4.connack = [](int level, int) { return level == 4 ? FakeBroker::closeConnection : 0; };
  FakeBroker::Script closeAll;
  closeAll.connack = [](int, int) { return FakeBroker::closeConnection; };
  Rig accepted(closeOn4);
  Rig refused(closeAll);

  ASSERT_TRUE(accepted.broker.WaitFor(Kind::Subscribe, 10s, 1)) << accepted.gw.Stderr();
  expectPublishes(accepted, 1, "at level 3 after a close");
  expectLevels(accepted.broker, {4, 3});

  EXPECT_EQ(refused.gw.Wait(10s), 1) << refused.gw.Stderr();
  EXPECT_GT(Lines(refused.gw.Stderr()), 0u);
  expectLevels(refused.broker, {4, 3});
}

TEST(Level, ReconnectsUseTheLevelTheBrokerAccepted) {
  FakeBroker::Script only31;
  only31.connack = [](int level, int) { return level == 4 ? 1 : 0; };
  FakeBroker::Script any;
  struct Case {
    std::string name;
    std::unique_ptr<Rig> setup;
    int firstConn;  // the accepted connection
    int level;
  };
  Case cases[] = {{"3.1", std::make_unique<Rig>(only31), 1, 3},
                  {"3.1.1", std::make_unique<Rig>(any), 0, 4}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig& s = *c.setup;
    ASSERT_TRUE(s.broker.WaitFor(Kind::Subscribe, 10s, c.firstConn)) << s.gw.Stderr();
    // Twice, so that a level forgotten after the first reconnect shows too.
    for (int round = 1; round <= 2; ++round) {
      const int conn = c.firstConn + round - 1;
      s.broker.Close(conn);
      auto next = s.broker.WaitFor(Kind::Connect, 10s, conn + 1);
      ASSERT_TRUE(next) << "no reconnect\n" << s.gw.Stderr();
      EXPECT_EQ(next->connect.level, c.level);
    }
    std::vector<int> levels(c.firstConn == 1 ? std::vector<int>{4} : std::vector<int>{});
    levels.insert(levels.end(), 3, c.level);
    expectLevels(s.broker, levels);
    expectPublishes(s, c.firstConn + 2, "after reconnects");
  }
}

}  // namespace
}  // namespace vekmqtt_test
