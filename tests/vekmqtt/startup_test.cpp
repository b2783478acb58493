// vekmqtt start-up: the printed lines, the settings checks, the fatal starts and the signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/vekmqtt/mosquitto.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;

// Starts the gateway program as a child process next to a live broker and judges it from outside:
// by what it prints, by its exit status and by its answer to signals. The tests build a command
// line, start the program and then wait, either for a line that shows how far it has come or for
// its end. Most of them walk a table of cases that share one broker, and a gateway is waited for
// before the next case starts. The function p turns a port into the text that flags and expected
// lines need.
std::string p(std::uint16_t port) {
  return std::to_string(port);
}

TEST(Startup, ServerLineContinuesWithTheMqttLine) {
  Broker broker;
  auto tport = vektest::FreeTcpPort();
  Process gw = StartGateway("server", broker, {"--tport", p(tport)});
  // One string spans the bus line and both MQTT lines, so the match also fails if something else
  // is printed between them. User and ClientID are empty because no such flags are given.
  std::string want = "vek server listen on port " + p(tport) +
                     " <-> MQTT broker tcp://127.0.0.1:" + p(broker.port()) +
                     ", User: , ClientID: \nPublish topic = kivo/t/, Subscribe topic = kivo/r/#, "
                     "qos = 1\n";
  ASSERT_TRUE(gw.WaitStdout(want)) << gw.Stdout() << gw.Stderr();
  // Position 0 demands that the version line is the very first output, not merely present.
  EXPECT_EQ(gw.Stdout().find("vekmqtt, V1.0 (29.10.2020)\n"), 0u) << gw.Stdout();
  auto peer = BusPeer::Connect(tport);
  EXPECT_TRUE(gw.WaitStdout("Got incoming connection"));
}

TEST(Startup, SettingsInTheStartupLine) {
  // `want` must show up on standard output; `absent` must show up on neither stream, which is how
  // the password case checks that the password is not echoed.
  struct Case {
    std::vector<std::string> flags;
    std::string want;
    std::string absent;
  };
  const Case cases[] = {
      {{"--timestamp"},
       "Publish topic = kivo/t/timestamp/, Subscribe topic = kivo/r/#, qos = 1\n",
       ""},
      {{"--reverse"}, "Publish topic = kivo/r/, Subscribe topic = kivo/t/#, qos = 1\n", ""},
      {{"--topic", "plant", "--sub", "down", "--pub", "up"},
       "Publish topic = plant/down/, Subscribe topic = plant/up/#",
       ""},
      {{"--qos", "0"}, "qos = 0\n", ""},
      {{"--qos", "2"}, "qos = 2\n", ""},
      {{"--qos", "258"}, "qos = 2\n", ""},  // the low eight bits
      {{"--user", "u", "--passwd", "s3cret", "--clientid", "gw1"},
       "User: u, ClientID: gw1\n",
       "s3cret"},
      {{"now", "and", "then"}, "Subscribe topic = kivo/r/#", ""},  // extra arguments are ignored
  };
  Broker broker;
  for (const Case& c : cases) {
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--tport", p(vektest::FreeTcpPort())});
    Process gw = StartGateway("server", broker, flags);
    EXPECT_TRUE(gw.WaitStdout(c.want)) << c.want << "\n" << gw.Stdout() << gw.Stderr();
    // An empty string is found at position 0 of any text, so without this guard the cases that
    // forbid nothing would fail.
    if (!c.absent.empty()) {
      EXPECT_EQ(gw.Stdout().find(c.absent), std::string::npos);
      EXPECT_EQ(gw.Stderr().find(c.absent), std::string::npos);
    }
    // Ends this gateway before the next case starts, and checks on the way that these settings
    // still allow an orderly exit.
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.Wait(), 0);
  }
}

TEST(Startup, FatalStarts) {
  Broker broker;
  auto closed = vektest::FreeTcpPort();
  auto busy = BusPeer::Listen();  // holds a port, so listening on it fails
  vektest::TempDir dir;
  // The file exists and can be read, so the start has to fail on its not being a terminal rather
  // than on opening it.
  auto plainFile = dir.Write("not-a-tty", "x");
  struct Case {
    std::string mode;
    std::vector<std::string> flags;
    std::string log;   // on standard error
    bool mqttStarted;  // the MQTT start-up line was printed
  };
  // The last column tells how far the start came: bad settings, bus and device errors end it
  // before the MQTT line, a broker that fails or refuses ends it after. The qos is cut to eight
  // bits before the check, so -1 is reported as 255.
  const Case cases[] = {
      {"server", {"--qos", "3"}, "3 is an invalid value for qos! 0, 1 and 2 are possible", false},
      {"server",
       {"--qos", "-1"},
       "255 is an invalid value for qos! 0, 1 and 2 are possible",
       false},
      {"server", {"--inflight", "0"}, "0 is an invalid value for inflight!", false},
      {"server",
       {"--mport", p(closed)},
       "MQTT connect to tcp://127.0.0.1:" + p(closed) + " failed",
       true},
      {"server", {"--murl", "bad host"}, "MQTT connect to tcp://bad host:", true},
      {"server", {"--persist"}, "(identifier rejected)", true},
      {"server", {"--tport", p(busy.port())}, "listen tcp :" + p(busy.port()) + ": ", false},
      {"client",
       {"--turl", "127.0.0.1", "--tport", p(closed)},
       "connect to tcp://127.0.0.1:" + p(closed) + ": Connection refused",
       false},
      {"device", {"--dev", "/nonexistent/tty"}, "open /nonexistent/tty: No such file", false},
      {"device", {"--dev", plainFile.string()}, "not a terminal", false},
      {"device", {"--dev", "/dev/null", "--baud", "12345"}, "unsupported baud rate 12345", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> flags = c.flags;
    // The busy and closed port cases bring their own `--tport`, which must stay the one in effect;
    // the others get a free port so that the bus side cannot be what fails.
    if (std::find(flags.begin(), flags.end(), "--tport") == flags.end())
      flags.insert(flags.end(), {"--tport", p(vektest::FreeTcpPort())});
    // Unless the case names another `mport`, the broker is live: the failure is the gateway's.
    Process gw = StartGateway(c.mode, broker, flags);
    auto status = gw.Wait(40s);
    EXPECT_EQ(status, 1) << c.log;
    EXPECT_NE(gw.Stderr().find(c.log), std::string::npos) << c.log << "\n" << gw.Stderr();
    // Compares in both directions: the line has to be there when `mqttStarted` is true and missing
    // when it is false.
    EXPECT_EQ(gw.Stdout().find("<-> MQTT broker") != std::string::npos, c.mqttStarted)
        << c.log << "\n"
        << gw.Stdout();
  }
}

TEST(Startup, SignalsEndWithStatusZero) {
  Broker broker;
  struct Case {
    std::string mode;
    int sig;
    int peers;
    std::string closing;
  };
  // The closing line is expected once per open link, so two peers need it twice in a row, and a
  // server without peers must not print it.
  const Case cases[] = {
      {"server", SIGINT, 0, ""},
      {"server", SIGTERM, 0, ""},
      {"server", SIGTERM, 2, "Closing server\nClosing server\n"},
      {"client", SIGINT, 1, "Closing client\n"},
      {"client", SIGTERM, 1, "Closing client\n"},
  };
  for (const Case& c : cases) {
    auto listener = BusPeer::Listen();
    auto tport = c.mode == "server" ? vektest::FreeTcpPort() : listener.port();
    Process gw = StartGateway(c.mode, broker, {"--turl", "127.0.0.1", "--tport", p(tport)});
    // Declared outside the branch so that the peers stay connected until the gateway has ended;
    // otherwise the links would already be gone when the signal arrives.
    std::vector<BusPeer> peers;
    ASSERT_TRUE(gw.WaitStdout("Subscribe topic"));
    // Every link is open and forwarding once messages from the broker reach it.
    if (c.mode == "server") {
      for (int i = 0; i < c.peers; ++i) {
        peers.push_back(BusPeer::Connect(tport));
        ASSERT_TRUE(WaitSubscribed(broker, peers.back(), "kivo/r/"));
      }
    } else {
      // In client mode the gateway dials the test, so the link has to be accepted before a record
      // can come through it.
      ASSERT_TRUE(listener.Accept());
      ASSERT_TRUE(WaitSubscribed(broker, listener, "kivo/t/"));
    }
    gw.Signal(c.sig);
    EXPECT_EQ(gw.Wait(), 0) << c.mode << " " << c.sig;
    // Read after the wait, when the closing lines have been printed.
    std::string out = gw.Stdout();
    if (c.closing.empty())
      EXPECT_EQ(out.find("Closing"), std::string::npos) << out;
    else
      EXPECT_NE(out.find(c.closing), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vekmqtt_test
