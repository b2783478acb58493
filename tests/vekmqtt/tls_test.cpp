// The gateway over TLS to a real broker: a CA of the test's own signs the broker's certificate
// (for 127.0.0.1 and localhost) and the gateway's client certificate. The gateway publishes and
// receives through a TLS listener, with and without a required client certificate, and ends the
// program when the broker's certificate does not check out: another CA, another host name, or no
// client certificate where one is required.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/vekmqtt/peers.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;
namespace fs = std::filesystem;

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  auto r = vektest::Run(args);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Printable bytes that do not repeat in short runs.
std::string bigPayload(std::size_t size) {
  std::string s(size, ' ');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return s;
}

const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};

// A key and a certificate `name`.pem / `name`.key in dir, signed by the CA `ca` (or itself when
// `ca` is empty), with the given extensions.
void certificate(const vektest::TempDir& dir, const std::string& name, const std::string& subject,
                 const std::string& ca, const std::string& extensions) {
  const std::string base = (dir.path() / name).string();
  std::vector<std::string> req = {"req"};
  if (ca.empty()) req.push_back("-x509");
  req.insert(req.end(), ecKey.begin(), ecKey.end());
  req.insert(req.end(), {"-days", "2", "-subj", subject, "-keyout", base + ".key", "-out",
                         base + (ca.empty() ? ".pem" : ".csr")});
  openssl(req);
  if (ca.empty()) return;
  const fs::path ext = dir.Write(name + ".ext", extensions + "\n");
  const std::string caBase = (dir.path() / ca).string();
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", caBase + ".pem", "-CAkey", caBase + ".key",
           "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out", base + ".pem"});
}

// The certificates, and a broker with a plain listener for the test's own tools and three TLS
// listeners: no client certificate asked, one required, and one whose certificate names another
// host.
struct TlsBroker {
  TlsBroker() {
    certificate(pki, "ca", "/CN=vek test CA", "", "");
    certificate(pki, "otherca", "/CN=vek other CA", "", "");
    certificate(pki, "server", "/CN=localhost", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    certificate(pki, "elsewhere", "/CN=elsewhere.invalid", "ca",
                "subjectAltName=DNS:elsewhere.invalid");
    certificate(pki, "client", "/CN=vek gateway", "ca", "extendedKeyUsage=clientAuth");
    BrokerOptions o;
    o.extraConfig = listener(open, "server", false) + listener(requiring, "server", true) +
                    listener(wrongName, "elsewhere", false);
    broker = std::make_unique<Broker>(o);
  }
  std::string file(const std::string& name) const { return (pki.path() / name).string(); }
  std::string listener(std::uint16_t port, const std::string& cert, bool requireCert) const {
    return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + file("ca.pem") +
           "\ncertfile " + file(cert + ".pem") + "\nkeyfile " + file(cert + ".key") +
           "\nrequire_certificate " + (requireCert ? "true" : "false") + "\n";
  }

  vektest::TempDir pki;
  std::uint16_t open = vektest::FreeTcpPort();
  std::uint16_t requiring = vektest::FreeTcpPort();
  std::uint16_t wrongName = vektest::FreeTcpPort();
  std::unique_ptr<Broker> broker;
};

TEST(Tls, PublishesAndReceivesThroughATlsListener) {
  TlsBroker tls;
  Broker& broker = *tls.broker;
  const std::vector<std::string> caOnly = {"--tls", "--cafile", tls.file("ca.pem")};
  std::vector<std::string> withCert = caOnly;
  withCert.insert(withCert.end(),
                  {"--certfile", tls.file("client.pem"), "--keyfile", tls.file("client.key")});
  struct Case {
    std::string name;
    std::uint16_t port;
    std::vector<std::string> flags;
  };
  const Case cases[] = {{"server certificate only", tls.open, caOnly},
                        {"client certificate required", tls.requiring, withCert}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tport = vektest::FreeTcpPort();
    Process gw = StartServer(c.port, tport, c.flags);
    ASSERT_TRUE(gw.WaitStdout("Subscribe topic", 15s)) << gw.Stdout() << gw.Stderr();
    EXPECT_NE(gw.Stdout().find("<-> MQTT broker ssl://127.0.0.1:" + std::to_string(c.port) +
                               ", User: , ClientID: \n"),
              std::string::npos)
        << gw.Stdout();
    Subscriber sub(broker, {"kivo/t/#"});
    BusPeer peer = BusPeer::Connect(tport);
    ASSERT_TRUE(WaitSubscribed(broker, peer, "kivo/r/")) << gw.Stderr();
    ASSERT_TRUE(Publish(broker, "kivo/r/text/2.1", "from the broker"));
    auto td = NextRecord(peer);
    ASSERT_TRUE(td) << gw.Stderr();
    EXPECT_EQ(*td, Rec("2.1", "text", "from the broker"));
    ASSERT_TRUE(peer.Send(Rec("1.3.4", "text", "to the broker")));
    ASSERT_TRUE(sub.WaitCount(1)) << gw.Stderr();
    EXPECT_EQ(sub.Messages().at(0).topic, "kivo/t/text/1.3.4");
    EXPECT_EQ(sub.Messages().at(0).payload, "to the broker");
    // Records larger than a TLS record, both ways: each is sealed and read as several.
    const std::string large = bigPayload(100000);
    ASSERT_TRUE(Publish(broker, "kivo/r/text/2.2", large));
    td = NextRecord(peer);
    ASSERT_TRUE(td) << gw.Stderr();
    EXPECT_EQ(*td, Rec("2.2", "text", large));
    ASSERT_TRUE(peer.Send(Rec("1.3.5", "text", large)));
    ASSERT_TRUE(sub.WaitCount(2)) << gw.Stderr();
    EXPECT_EQ(sub.Messages().at(1).payload, large);
  }
}

// The TLS library is mapped only into a gateway told to use TLS.
TEST(Tls, LoadedOnlyWhenAsked) {
  TlsBroker tls;
  struct Case {
    std::string name;
    std::uint16_t port;
    std::vector<std::string> flags;
    bool tls;
  };
  const Case cases[] = {{"plain MQTT", tls.broker->port(), {}, false},
                        {"TLS", tls.open, {"--tls", "--cafile", tls.file("ca.pem")}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tport = vektest::FreeTcpPort();
    Process gw = StartServer(c.port, tport, c.flags);
    ASSERT_TRUE(gw.WaitStdout("Subscribe topic", 15s)) << gw.Stdout() << gw.Stderr();
    BusPeer peer = BusPeer::Connect(tport);
    ASSERT_TRUE(WaitSubscribed(*tls.broker, peer, "kivo/r/")) << gw.Stderr();
    const std::string maps = readFile("/proc/" + std::to_string(gw.pid()) + "/maps");
    EXPECT_EQ(maps.find("vek-mqtt-tls.so") != std::string::npos, c.tls);
  }
}

// A gateway installed without its TLS module says so and ends when told to use TLS.
TEST(Tls, MissingModuleIsFatal) {
  TlsBroker tls;
  vektest::TempDir dir;
  fs::create_directory(dir.path() / "bin");
  const fs::path copy = dir.path() / "bin" / "vekmqtt";
  fs::copy_file(vektest::Program("vekmqtt"), copy);
  std::vector<std::string> argv =
      GatewayArgs("server", tls.open,
                  {"--tls", "--cafile", tls.file("ca.pem"), "--tport",
                   std::to_string(vektest::FreeTcpPort()), "--cfgpath", dir.path().string()});
  argv.at(0) = copy.string();
  Process gw = Process::Start(argv);
  EXPECT_EQ(gw.Wait(20s), 1) << gw.Stdout() << gw.Stderr();
  EXPECT_NE(gw.Stderr().find("TLS module: " + (dir.path() / "lib/vek/vek-mqtt-tls.so").string()),
            std::string::npos)
      << gw.Stderr();
}

TEST(Tls, CertificateThatDoesNotCheckOutIsFatal) {
  TlsBroker tls;
  struct Case {
    std::string name;
    std::uint16_t port;
    std::vector<std::string> flags;
    std::unique_ptr<Process> gw;
  };
  Case cases[] = {
      {"another CA", tls.open, {"--tls", "--cafile", tls.file("otherca.pem")}, nullptr},
      {"another host name", tls.wrongName, {"--tls", "--cafile", tls.file("ca.pem")}, nullptr},
      {"no client certificate", tls.requiring, {"--tls", "--cafile", tls.file("ca.pem")}, nullptr},
      {"plain MQTT to a TLS listener", tls.open, {}, nullptr},
  };
  for (Case& c : cases)
    c.gw = std::make_unique<Process>(StartServer(c.port, vektest::FreeTcpPort(), c.flags));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.gw->Wait(40s), 1) << c.gw->Stdout() << c.gw->Stderr();
    EXPECT_GT(Lines(c.gw->Stderr()), 0u);
    EXPECT_EQ(c.gw->Stdout().find("Got incoming connection"), std::string::npos);
  }
}

}  // namespace
}  // namespace vekmqtt_test
