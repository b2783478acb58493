// Black-box tests of vekweb's TLS port: HTTP/2 and HTTP/1.1 side by side on port 443, with curl
// and nghttp as clients. Port 443 is the gateway's own in a network namespace made for the test;
// the clients join it, and the bus link is a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/gateway_env.hpp"
#include "tests/support/vektest.hpp"
#include "vek/codec.hpp"
#include "vek/types.hpp"

namespace {

using namespace vektest;
namespace fs = std::filesystem;

// Runs the gateway as a real process with a small site and a freshly made key pair, then compares
// status, body, headers and request log for clients of both protocols. SetUp must finish first:
// the client helpers find the network through the running process, so they need proc_ to be set.
// Results come back through the clients' output and the gateway's captured stdout and stderr. Bus
// records take the other way in, framed with this compact label table and written to the
// pseudo-terminal. A derived fixture adds flags through Extra and so repeats the setup with access
// control on.
const vek::LabelTable labels = vek::LabelTable::Compact();

class Https443 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the body does not touch the empty
    // proc_.
    if (!PrivateNetworkAvailable())
      GTEST_SKIP() << "needs root, unshare and ip for a private network namespace";
    www_.Write("index.html", "<h1>vek</h1>");
    www_.Write("app.js", "console.log(1)");
    // The same directory serves both sides: the gateway gets it as --keypath, and Curl trusts the
    // cert.pem in it.
    auto gen =
        MakeKeyPair(keys_.path(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    // Extra() is called from SetUp and not from a constructor, so an override in a derived fixture
    // takes effect. Any file the override writes exists before the gateway starts. The command is
    // one string, so each piece brings its own leading space.
    proc_.emplace(StartInPrivateNetwork(Program("vekweb") + " device --dev " + pty_.name() +
                                            " --tls --keypath " + keys_.path().string() +
                                            " --www " + www_.path().string() + Extra(),
                                        ProcessOptions{cwd_.path(), {}, std::nullopt}));
    // Clients started before this line is printed could find the port closed. A fatal failure here
    // ends the test before its body runs.
    ASSERT_TRUE(proc_->WaitStdout("https server started on")) << proc_->Stdout() << proc_->Stderr();
  }

  // More flags for the gateway.
  virtual std::string Extra() { return {}; }

  // A client command inside the gateway's network.
  std::vector<std::string> InNet(std::vector<std::string> argv) const {
    // Takes the network from the pid of the gateway, so it may be called only after SetUp has
    // filled proc_.
    return InNetworkOf(proc_->pid(), std::move(argv));
  }
  // Runs curl to its end and returns its output. The --resolve entry maps localhost to the
  // loopback address without a lookup. The 10 s limit of curl lies below the 20 s of Run, so curl
  // normally gives up by itself first.
  RunResult Curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl",       "-s",
                                  "--max-time", "10",
                                  "--cacert",   (keys_.path() / "cert.pem").string(),
                                  "--resolve",  "localhost:443:127.0.0.1"};
    // The caller's arguments come last, and curl uses the last value of a repeated option: a test
    // that passes --max-time 2 replaces the 10 above.
    argv.insert(argv.end(), args.begin(), args.end());
    return vektest::Run(InNet(argv), 20s);
  }
  // Request-log lines of the gateway so far.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::istringstream in(proc_->Stdout());
    // Stdout also carries start-up and hub messages. rfind with position 0 tests just the start of
    // the line, so those are left out.
    for (std::string l; std::getline(in, l);)
      if (l.rfind("{\"time\":", 0) == 0) out.push_back(l);
    return out;
  }

  // Members are destroyed in reverse order: proc_ goes first, while the terminal and the
  // directories it was given still exist.
  TempDir cwd_, www_, keys_;
  Pty pty_;
  std::optional<Process> proc_;
};

TEST_F(Https443, BothProtocolsOnThePort) {
  struct Case {
    std::string proto, path;
    std::vector<std::string> extra;
    std::string want;  // "<http_version> <status>|<body>"
  } cases[] = {
      {"--http2", "/", {}, "2 200|<h1>vek</h1>"},
      {"--http1.1", "/", {}, "1.1 200|<h1>vek</h1>"},
      {"--http2", "/app.js", {}, "2 200|console.log(1)"},
      {"--http2", "/missing", {}, "2 404|{\"message\":\"Not Found\"}\n"},
      {"--http2", "/", {"-X", "POST"}, "2 405|{\"message\":\"Method Not Allowed\"}\n"},
      {"--http2", "/any", {"-X", "OPTIONS"}, "2 204|"},
      // A WebSocket endpoint asked over HTTP/2 without an upgrade (which HTTP/2 cannot carry).
      {"--http2", "/ws/gw/text/1", {}, "2 400|{\"message\":\"Bad Request\"}\n"},
  };
  for (const auto& c : cases) {
    // curl writes the -w text after the body, so stdout reads body, bar, version and status.
    std::vector<std::string> args{c.proto, "-w", "|%{http_version} %{http_code}"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("https://localhost" + c.path);
    auto r = Curl(args);
    // The last bar is the one from -w, even if a body should contain another. For "<h1>vek</h1>|2
    // 200" the two parts are swapped into "2 200|<h1>vek</h1>", the form used in the table.
    auto bar = r.out.rfind('|');
    ASSERT_NE(bar, std::string::npos) << c.path << ": " << r.err;
    EXPECT_EQ(r.out.substr(bar + 1) + "|" + r.out.substr(0, bar), c.want)
        << c.proto << " " << c.path;
  }
  // -I prints the headers alone but would send HEAD; -X GET puts the method back to GET. Header
  // names are matched in lower case, as HTTP/2 sends them.
  auto js = Curl({"--http2", "-I", "-X", "GET", "https://localhost/app.js"});
  EXPECT_NE(js.out.find("content-type: text/javascript; charset=utf-8"), std::string::npos)
      << js.out;
  EXPECT_NE(js.out.find("access-control-allow-origin: *"), std::string::npos) << js.out;
}

// The differing s= values make the four requests distinguishable in the log, even where the path
// is the same. The certificate is not checked here; the Curl tests do that.
TEST_F(Https443, NghttpStreamsEachLoggedOnce) {
  auto r = vektest::Run(
      InNet({"nghttp", "-n", "--no-verify-peer", "https://127.0.0.1/?s=1", "https://127.0.0.1/?s=2",
             "https://127.0.0.1/app.js?s=3", "https://127.0.0.1/missing?s=4"}),
      20s);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  // The client can exit before the last log line has been captured, so this polls for up to 50
  // times 100 ms, about 5 s. The assignment inside the condition leaves the latest reading in
  // lines.
  for (int i = 0; i < 50 && (lines = LogLines()).size() < 4; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(lines.size(), 4u) << proc_->Stdout();
  // The closing quote pins the end of the uri field. Four lines in total and one match for each of
  // the four strings mean that no request was logged twice or left out.
  for (const char* s : {"/?s=1\"", "/?s=2\"", "/app.js?s=3\"", "/missing?s=4\""}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(s) != std::string::npos; }),
              1)
        << s;
  }
  // Time, latency and the client's version vary and are matched loosely; the rest is fixed,
  // including the order of the fields. bytes_out is 24 because the body {"message":"Not Found"}
  // has 23 characters and a newline follows.
  const std::regex line(
      R"(^\{"time":"[^"]+","id":"","remote_ip":"127\.0\.0\.1","host":"127\.0\.0\.1","method":"GET","uri":"/missing\?s=4","user_agent":"nghttp2/[^"]+","status":404,"error":"code=404, message=Not Found","latency":\d+,"latency_human":"[^"]+","bytes_in":0,"bytes_out":24\}$)");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return std::regex_match(l, line); }),
            1)
      << proc_->Stdout();
}

// The WebSocket of a browser that speaks HTTP/2 to the site opens over HTTP/1.1 on the same port
// and carries the bus's records.
TEST_F(Https443, WebSocketOverHttp11BesideHttp2) {
  // Started in the background, since an open WebSocket would keep Curl waiting until its limit. -v
  // puts the response headers on stderr, where the 101 is looked for, and -N turns off output
  // buffering so that a record shows up as soon as it arrives.
  auto ws = Process::Start(InNet({"curl",
                                  "-s",
                                  "-v",
                                  "-N",
                                  "--http1.1",
                                  "--max-time",
                                  "10",
                                  "--cacert",
                                  (keys_.path() / "cert.pem").string(),
                                  "--resolve",
                                  "localhost:443:127.0.0.1",
                                  "-H",
                                  "Connection: Upgrade",
                                  "-H",
                                  "Upgrade: websocket",
                                  "-H",
                                  "Sec-WebSocket-Version: 13",
                                  "-H",
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                  "https://localhost/ws/gw/text/7"}));
  ASSERT_TRUE(ws.WaitStderr("< HTTP/1.1 101")) << ws.Stderr();
  // The 101 alone does not show that the hub knows the client yet. Writing to the bus before this
  // message could send the record too early to reach it.
  ASSERT_TRUE(proc_->WaitStdout("Hub register"));
  // The record's "7" and "text" match the endpoint /ws/gw/text/7 that the client opened.
  ASSERT_TRUE(pty_.Write(vek::Frame(Rec("7", "text", "to the browser"), labels)));
  // A server's WebSocket frames are not masked, so the payload can be found as plain text behind
  // the frame header.
  EXPECT_TRUE(ws.WaitStdout("to the browser")) << ws.Stdout();
  // The site over HTTP/2 meanwhile.
  auto r = Curl(
      {"--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", "https://localhost/"});
  // The page goes to /dev/null, which leaves just the -w text on stdout.
  EXPECT_EQ(r.out, "2 200");
}

// Access control on the TLS port: HTTP/2 and HTTP/1.1 alike need the token, and the login
// cookie is marked Secure.
class Https443WithTokens : public Https443 {
 protected:
  // One value for the token file, the header, the cookie and the login, so the search of the
  // output at the end of the test covers every use.
  static constexpr const char* token = "h2-Wq4e7Rt1Yz";
  // SetUp calls this while it builds the command line, so the file is written before the gateway
  // can read it.
  std::string Extra() override {
    return " --tokenfile " + cwd_.Write("tokens", std::string(token) + "\n").string();
  }
};

TEST_F(Https443WithTokens, BothProtocolsNeedTheToken) {
  const std::string bearer = std::string("Authorization: Bearer ") + token;
  // Both protocols are tried without credentials and with the header; the cookie is tried over
  // HTTP/2.
  struct Case {
    std::string proto;
    std::vector<std::string> extra;
    std::string want;  // "<http_version> <status>|<body>"
  } cases[] = {
      {"--http2", {}, "2 401|{\"message\":\"Unauthorized\"}\n"},
      {"--http1.1", {}, "1.1 401|{\"message\":\"Unauthorized\"}\n"},
      {"--http2", {"-H", bearer}, "2 200|<h1>vek</h1>"},
      {"--http1.1", {"-H", bearer}, "1.1 200|<h1>vek</h1>"},
      {"--http2", {"-b", std::string("vekweb_token=") + token}, "2 200|<h1>vek</h1>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{c.proto, "-w", "|%{http_version} %{http_code}"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("https://localhost/");
    auto r = Curl(args);
    auto bar = r.out.rfind('|');
    ASSERT_NE(bar, std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(bar + 1) + "|" + r.out.substr(0, bar), c.want) << c.proto;
  }
  // -i adds the response headers to stdout, where the complete cookie with its attributes is
  // matched.
  auto login = Curl({"--http2", "-i", std::string("https://localhost/login?token=") + token});
  EXPECT_NE(login.out.find(std::string("set-cookie: vekweb_token=") + token +
                           "; Path=/; HttpOnly; SameSite=Strict; Secure"),
            std::string::npos)
      << login.out;
  // The WebSocket upgrade on the TLS port: refused without the token, accepted with it.
  auto upgrade = [&](std::vector<std::string> extra) {
    // An accepted upgrade leaves the connection open, so curl runs into the 2 s limit and still
    // prints 101 through -w. Its exit status then reports a timeout, which is why just the output
    // is returned.
    std::vector<std::string> args{"--http1.1",
                                  "-o",
                                  "/dev/null",
                                  "-w",
                                  "%{http_code}",
                                  "--max-time",
                                  "2",
                                  "-H",
                                  "Connection: Upgrade",
                                  "-H",
                                  "Upgrade: websocket",
                                  "-H",
                                  "Sec-WebSocket-Version: 13",
                                  "-H",
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://localhost/ws/gw/text/7");
    return Curl(args).out;
  };
  EXPECT_EQ(upgrade({}), "401");
  EXPECT_EQ(upgrade({"-H", bearer}), "101");
  // Read after the last request, so the login, header and cookie requests are covered. The second
  // check shows that the login was logged with its token replaced, so the first does not pass
  // merely because the line is absent.
  const std::string all = proc_->Stdout() + proc_->Stderr();
  EXPECT_EQ(all.find(token), std::string::npos) << all;
  EXPECT_NE(all.find("\"uri\":\"/login?token=REDACTED\""), std::string::npos) << all;
}

}  // namespace
