// Start-up of the gateway, its settings, and the ways it ends.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/vekcoap/sim_device.hpp"

namespace {

using namespace coaptest;

// Runs the gateway as a child process and judges it from outside: by its output, its exit status,
// its answers and the file it writes. The tests pick the ports and hand them over as flags, built
// by gatewayArgs, or through a settings file in a temporary directory. Where a SimDevice or
// Gateway plays the bus side, it has to stay alive during the checks, since losing that link ends
// the gateway.
std::vector<std::string> gatewayArgs(std::uint16_t tport, std::uint16_t cport, std::uint16_t hport,
                                     const vektest::TempDir& dir) {
  return {vektest::Program("vekcoap"), "--turl",    "127.0.0.1",           "--tport",
          std::to_string(tport),       "--cport",   std::to_string(cport), "--hport",
          std::to_string(hport),       "--cfgpath", dir.path().string()};
}

vektest::ProcessOptions in(const vektest::TempDir& dir) {
  vektest::ProcessOptions o;
  o.cwd = dir.path();
  return o;
}

TEST(Startup, AnnouncesTheLinkAndBothFrontEnds) {
  Gateway gw(EchoScript);
  const std::string out = gw.proc->Stdout();
  // Searching backwards from position 0 can only match at index 0, so the banner must be the very
  // first output.
  EXPECT_EQ(out.rfind("vekcoap, V1.0 (05.07.2020)\n\n", 0), 0u) << out;
  EXPECT_TRUE(
      gw.proc->WaitStdout("⇨ http server started on [::]:" + std::to_string(gw.hport) + "\n"));
  EXPECT_TRUE(gw.proc->WaitStderr(
      "TCP VEK connection to 127.0.0.1:" + std::to_string(gw.dev.port()) + " established!\n\n"));
  EXPECT_TRUE(
      gw.proc->WaitStderr("Accepts CoAP requests on port :" + std::to_string(gw.cport) + "\n"));
  EXPECT_EQ(out.find("Verbose on"), std::string::npos);
  EXPECT_TRUE(gw.proc->Running());
}

TEST(Startup, SettingsFromTheConfigurationFile) {
  SimDevice dev(EchoScript);
  vektest::TempDir dir;
  const auto cport = vektest::FreeUdpPort(), hport = vektest::FreeTcpPort();
  dir.Write("vekcoap.json", "{\"turl\": \"127.0.0.1\", \"tport\": " + std::to_string(dev.port()) +
                                ", \"cport\": " + std::to_string(cport) +
                                ", \"hport\": " + std::to_string(hport) + ", \"verbose\": true}");
  // Only cfgpath is on the command line, so reaching the ports below shows that they were read
  // from the file.
  auto p = vektest::Process::Start({vektest::Program("vekcoap"), "--cfgpath", dir.path().string()},
                                   in(dir));
  ASSERT_TRUE(dev.Accept());
  EXPECT_TRUE(p.WaitStdout("Verbose on\n"));
  EXPECT_TRUE(p.WaitStderr("Accepts CoAP requests on port :" + std::to_string(cport)));
  EXPECT_TRUE(p.WaitStdout("http server started on [::]:" + std::to_string(hport)));
  auto a = Curl({"http://127.0.0.1:" + std::to_string(hport) + "/1/x"});
  EXPECT_EQ(a.status, 200);
  // The body's 1 is the request code, GET in CoAP, and x the path; the payload is empty. The 1 of
  // the URL is not echoed as part of the path.
  EXPECT_EQ(a.body, "1|x|");
}

TEST(Startup, ConfigWritesEveryFlag) {
  vektest::TempDir dir;
  auto r = vektest::Run(
      {vektest::Program("vekcoap"), "config", "--cport", "6000", "--cfgpath", dir.path().string()},
      30s, in(dir));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Configfile: vekcoap.yaml written!\n"), std::string::npos) << r.out;
  std::ifstream f(dir.path() / "vekcoap.yaml");
  std::stringstream yaml;
  yaml << f.rdbuf();
  // Only cport and cfgpath were given; the other lines are defaults. The whole file is compared,
  // so a new flag, another default or a different key order changes the expected text.
  EXPECT_EQ(yaml.str(), "cfgpath: " + dir.path().string() +
                            "\ncport: 6000\nhport: 8080\nmetrics: \"\"\ntport: 3001\nturl: "
                            "localhost\nverbose: false\n");
}

// All three failures end with status 1, but the HTTP one is looked for on stdout, the other two on
// stderr.
TEST(Startup, FatalErrors) {
  vektest::TempDir dir;
  {
    // No bus server.
    const auto tport = vektest::FreeTcpPort();
    auto r = vektest::Run(gatewayArgs(tport, vektest::FreeUdpPort(), vektest::FreeTcpPort(), dir),
                          30s, in(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dial tcp 127.0.0.1:" + std::to_string(tport) + ": Connection refused"),
              std::string::npos)
        << r.err;
  }
  {
    // The CoAP port is taken: a gateway without its CoAP side is not started.
    SimDevice dev(SilentScript);
    // Has to stay open until the process has ended, or the port would be free again.
    UdpClient taken;
    auto p = vektest::Process::Start(
        gatewayArgs(dev.port(), taken.port(), vektest::FreeTcpPort(), dir), in(dir));
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Stderr().find("listen udp :" + std::to_string(taken.port()) + ": "),
              std::string::npos)
        << p.Stderr();
  }
  {
    // The HTTP port is taken.
    SimDevice dev(SilentScript);
    auto taken = vektest::BusPeer::Listen();
    auto p = vektest::Process::Start(
        gatewayArgs(dev.port(), vektest::FreeUdpPort(), taken.port(), dir), in(dir));
    EXPECT_EQ(p.Wait(10s), 1);
    // The web server's fatal entry, as vekweb writes it: a blank line, the time, FATAL, the error.
    EXPECT_TRUE(std::regex_search(
        p.Stdout(),
        std::regex("\n\\d{4}-\\d\\d-\\d\\dT[0-9:.]+(Z|[+-]\\d\\d:\\d\\d) FATAL listen tcp :" +
                   std::to_string(taken.port()) + ": .+\n")))
        << p.Stdout();
  }
}

TEST(Startup, EndsWhenTheBusLinkEnds) {
  Gateway gw(EchoScript);
  gw.dev.CloseLink();
  // Waiting first means the process has ended before its error text is read.
  EXPECT_EQ(gw.proc->Wait(10s), 1);
  EXPECT_NE(gw.proc->Stderr().find(
                "TCP VEK connection to 127.0.0.1:" + std::to_string(gw.dev.port()) + " lost"),
            std::string::npos);
}

}  // namespace
