// A broker that wants a user name and password: the gateway sends them as configured (the password
// only with a user name), works when they are right and ends with a fatal line when refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vekmqtt/mosquitto.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;

BrokerOptions withUser() {
  BrokerOptions o;
  o.user = "user";
  o.passwd = "passwd";
  return o;
}

TEST(Auth, RightCredentialsBridgeBothWays) {
  Broker broker(withUser());
  Subscriber sub(broker, {"kivo/t/#"});
  ServerGateway s(broker, {"--user", "user", "--passwd", "passwd"});
  Process& gw = s.gw;
  EXPECT_NE(gw.Stdout().find("User: user, ClientID: \n"), std::string::npos) << gw.Stdout();
  BusPeer peer = s.Connect();
  ASSERT_TRUE(peer.Send(Rec("1", "text", "authorised")));
  ASSERT_TRUE(sub.WaitCount(1));
  EXPECT_EQ(sub.Messages().at(0).payload, "authorised");
  EXPECT_EQ(gw.Stdout().find("passwd"), std::string::npos) << "the password is never printed";
}

TEST(Auth, RefusedCredentialsAreFatal) {
  Broker broker(withUser());
  const std::vector<std::vector<std::string>> cases = {
      {"--user", "user", "--passwd", "wrong"},
      {"--passwd", "passwd"},  // a password without a user name is not sent at all
      {"--user", "user"},
      {},
  };
  for (const auto& flags : cases) {
    std::vector<std::string> f = flags;
    f.insert(f.end(), {"--tport", std::to_string(vektest::FreeTcpPort())});
    Process gw = StartGateway("server", broker, f);
    EXPECT_EQ(gw.Wait(20s), 1) << ::testing::PrintToString(flags);
    EXPECT_NE(gw.Stderr().find("failed: MQTT error [5]"), std::string::npos) << gw.Stderr();
    EXPECT_NE(gw.Stderr().find("(not authorized)"), std::string::npos) << gw.Stderr();
    EXPECT_EQ(gw.Stderr().find("passwd"), std::string::npos) << gw.Stderr();
  }
}

}  // namespace
}  // namespace vekmqtt_test
