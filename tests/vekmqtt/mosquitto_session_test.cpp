// The gateway's session with a real broker, as the broker sees it: MQTT 3.1.1, keep-alive 30 s,
// clean session unless `persist`, the user name when set; and a refused password ends the program
// with a line that says what the CONNACK meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vekmqtt/peers.hpp"

namespace vekmqtt_test {
namespace {

using vektest::Process;

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(MosquittoSession, BrokerSeesLevel4KeepAlive30AndTheSessionFlags) {
  struct Case {
    std::string name;
    BrokerOptions broker;
    std::vector<std::string> flags;
    std::string logged;  // mosquitto's words for the connection: p2 is MQTT 3.1.1
  };
  BrokerOptions withUser;
  withUser.user = "gwuser";
  withUser.passwd = "secret";
  const Case cases[] = {
      {"anonymous", {}, {}, "(p2, c1, k30)."},
      {"password file",
       withUser,
       {"--user", "gwuser", "--passwd", "secret"},
       "(p2, c1, k30, u'gwuser')."},
      {"kept session", {}, {"--persist", "--clientid", "gw-kept"}, "as gw-kept (p2, c0, k30)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker(c.broker);
    ServerGateway s(broker, c.flags);
    EXPECT_TRUE(Eventually([&] { return broker.Log().find(c.logged) != std::string::npos; }, 10s));
    std::this_thread::sleep_for(300ms);  // a second attempt would come at once
    const std::string log = broker.Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(count(log, "New client connected"), 1u) << log;
    EXPECT_EQ(s.gw.Stdout().find("secret"), std::string::npos);
  }
}

TEST(MosquittoSession, RefusedPasswordIsFatalWithTheMeaningOfTheConnack) {
  BrokerOptions o;
  o.user = "gwuser";
  o.passwd = "secret";
  Broker broker(o);
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--user", "gwuser", "--passwd", "wrong"},
        std::vector<std::string>{"--user", "nobody", "--passwd", "secret"}}) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    Process gw = StartServer(broker.port(), vektest::FreeTcpPort(), flags);
    EXPECT_EQ(gw.Wait(20s), 1) << gw.Stderr();
    EXPECT_NE(Lower(gw.Stderr()).find("not authorized"), std::string::npos) << gw.Stderr();
    EXPECT_EQ(gw.Stderr().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vekmqtt_test
