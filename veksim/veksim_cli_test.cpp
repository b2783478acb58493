// The veksim program as other tests and the benchmark scripts run it: command line, exit
// statuses, the summary line, load sender and counter, stopping on a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/vektest.hpp"

namespace {

using namespace std::chrono_literals;
using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;

// Runs the veksim program as a child process and checks what a script sees of it: exit status,
// output and the frames on its socket. The tests with a server start it on port 0 and take the
// chosen port from its output through listeningPort, so they do not depend on a free fixed port.
// Bad arguments must end it with status 2, a count that falls short with 1 and SIGTERM with 0.
std::string veksim() {
  return vektest::Program("veksim");
}

// The port veksim reports for its first listener.
std::uint16_t listeningPort(Process& p) {
  EXPECT_TRUE(p.WaitStdout("listening on 127.0.0.1:"));
  std::smatch m;
  std::string out = p.Stdout();
  EXPECT_TRUE(std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")));
  // 0 stands for no match; tests that check for it stop there instead of dialling a useless port.
  return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
}

TEST(VeksimCli, RefusesBadInput) {
  vektest::TempDir dir;
  auto bad = dir.Write("bad.json", R"({"devices": [{"device": "echo", "route": "300"}]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in standard error
  };
  const Case cases[] = {
      {{"--config", bad.string()}, 2, "above 127"},
      {{"--config", (dir.path() / "missing.json").string()}, 2, "cannot open"},
      {{"--listen", "nowhere"}, 2, "not host:port"},
      {{"--bad-rate", "2"}, 2, ""},
      {{"--no-listen"}, 2, "nothing to listen on"},
      {{"--load", "10", "--load-route", "1..2"}, 2, "--load-route"},
      {{"--unknown"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {veksim()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = vektest::Run(argv, 10s);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // An empty expected text is found in any output, so those cases check only the status.
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

TEST(VeksimCli, PrintConfigRoundTrips) {
  auto r = vektest::Run({veksim(), "--print-config", "--listen", "127.0.0.1:4000"}, 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["listen"], nlohmann::json::array({"127.0.0.1:4000"}));
  // Only the listen address was given, so the devices are the default ones.
  EXPECT_EQ(j["devices"].size(), 5u);
  // What it prints is a configuration file it accepts.
  vektest::TempDir dir;
  auto file = dir.Write("sim.json", r.out);
  auto again = vektest::Run({veksim(), "--print-config", "--config", file.string()}, 10s);
  ASSERT_EQ(again.status, 0) << again.err;
  // Compared as parsed JSON, so layout does not matter.
  EXPECT_EQ(nlohmann::json::parse(again.out), j);
}

TEST(VeksimCli, ServesDevicesPrintsSummaryAndStopsOnSignal) {
  auto p = Process::Start({veksim(), "--listen", "127.0.0.1:0", "--stats"});
  std::uint16_t port = listeningPort(p);
  ASSERT_NE(port, 0);
  BusPeer peer = BusPeer::Connect(port);
  ASSERT_TRUE(peer.Send(Rec("2", "text", "hi")));
  auto back = peer.Receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Payload.view(), "hi");
  // The default devices include a CoAP device on 1.3.4 and text readings on 4.
  auto reading = peer.Receive(3s);
  ASSERT_TRUE(reading);
  // The space after "rx 1" keeps 10 or 12 from matching. The line comes once a second, so 5 s
  // leave room for several.
  EXPECT_TRUE(p.WaitStdout("| links 1 | rx 1 ", 5s)) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
  // The closing line must carry the final counters, here the one record sent above.
  EXPECT_NE(p.Stdout().find("veksim: stopped; rx 1 "), std::string::npos) << p.Stdout();
}

TEST(VeksimCli, LoadAndCount) {
  auto sender = Process::Start({veksim(), "--listen", "127.0.0.1:0", "--load", "200000",
                                "--load-size", "16", "--bad-rate", "0.01"});
  std::uint16_t port = listeningPort(sender);
  ASSERT_NE(port, 0);
  // The program's own limit of 60 s is below the 90 s for the process, so a stalled count can
  // still print its result before it is ended from outside.
  auto r = vektest::Run({veksim(), "count", "--connect", "127.0.0.1:" + std::to_string(port),
                         "--frames", "200000", "--timeout", "60"},
                        90s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("count: (\\d+) frames.*bad (\\d+), out of order (\\d+)")))
      << r.out;
  EXPECT_EQ(m[1], "200000");
  EXPECT_GT(std::stoi(m[2]), 0);  // about one in a hundred malformed frames, each counted
  // Malformed frames between the good ones must not disturb their numbering.
  EXPECT_EQ(m[3], "0");
  EXPECT_TRUE(sender.WaitStdout("load sent 200000 frames", 10s));
}

TEST(VeksimCli, CountFailsWhenFramesAreMissing) {
  auto sender = Process::Start({veksim(), "--listen", "127.0.0.1:0", "--load", "1000"});
  std::uint16_t port = listeningPort(sender);
  // Only 1000 of the 2000 frames ever come, so the 1 s timeout ends the count. It must still print
  // what it got.
  auto r = vektest::Run({veksim(), "count", "--connect", "127.0.0.1:" + std::to_string(port),
                         "--frames", "2000", "--timeout", "1"},
                        30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("count: 1000 frames"), std::string::npos) << r.out;
}

}  // namespace
