// Black-box tests of the vekweb program: a bus server played by the test, curl for HTTP and
// HTTPS, Beast WebSocket clients, and a pseudo-terminal for the device mode.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "tests/support/gateway_env.hpp"
#include "tests/support/vektest.hpp"
#include "tests/vekweb/ws_client.hpp"
#include "vek/codec.hpp"
#include "vek/types.hpp"

namespace {

using namespace vektest;
using vekweb::test::WsClient;
using vekweb::test::WsMessage;
namespace fs = std::filesystem;

// Plays the surroundings of the vekweb program: the test is the bus server or the serial device,
// curl the HTTP client and WsClient the browser, while the program's output shows what the wire
// does not. The Gateway fixture holds directories, bus link and process; a test calls Launch
// before anything else, since Url and WaitRegistered use what it fills. Tests that send bus
// records to a WebSocket client first wait for its registration, because a record sent earlier
// could pass before the client is listed. Guarded runs the same fixture with access tokens.
std::string Str(unsigned v) {
  return std::to_string(v);
}

// Frames are built with the label table the gateway uses.
const vek::LabelTable labels = vek::LabelTable::Compact();

// The working directory matters to the program: it is what an empty `--www` serves, and a
// vekweb.yaml in it is read as configuration. A temporary one keeps files lying around the test
// run out of the result.
ProcessOptions InDir(const fs::path& dir) {
  ProcessOptions o;
  o.cwd = dir;
  return o;
}

// A running gateway on a bus link played by the test.
class Gateway : public ::testing::Test {
 protected:
  // In a.txt the digit at each offset is the offset itself, so a range answer shows which bytes
  // were sent. The file secret lies in the working directory, outside the site, as the target for
  // requests that try to climb out of it.
  void SetUp() override {
    www_.Write("index.html", "<h1>vek</h1>");
    www_.Write("a.txt", "0123456789");
    www_.Write("sub/index.html", "<p>sub</p>");
    cwd_.Write("secret", "outside");
  }

  void Launch(std::vector<std::string> extra = {}) {
    // The test has to listen before the program starts, because the program dials the bus on
    // start-up and ends when nobody answers.
    bus_.emplace(BusPeer::Listen(labels));
    http_ = FreeTcpPort();
    std::vector<std::string> args{Program("vekweb"), "tcp",      "--tport", Str(bus_->port()),
                                  "--hport",         Str(http_), "--www",   www_.path().string()};
    // The extra flags come last, so a test can also give a flag again that is already set here, as
    // the one for an empty `--www` does.
    args.insert(args.end(), extra.begin(), extra.end());
    proc_.emplace(Process::Start(args, InDir(cwd_.path())));
    // Accepting comes first, then the wait for the server line: once Launch has passed both, the
    // bus link is up and HTTP requests can be sent.
    ASSERT_TRUE(bus_->Accept()) << proc_->Stdout() << proc_->Stderr();
    ASSERT_TRUE(proc_->WaitStdout("server started on")) << proc_->Stdout() << proc_->Stderr();
  }

  RunResult Curl(std::vector<std::string> args) {
    // curl's own limit of 10 seconds lies below the 20 seconds given to the run, so a server that
    // hangs shows up as a failed curl status.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vektest::Run(argv, 20s);
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + Str(http_) + path; }

  // Waits until the gateway has printed the registration of `n` clients in total.
  bool WaitRegistered(int n) {
    // Polls for about five seconds, 500 rounds of 10 ms. It counts lines since the program
    // started, so clients that have left still count: a test that opens three clients one after
    // another waits for 1, 2 and 3.
    for (int i = 0; i < 500; ++i) {
      std::string out = proc_->Stdout();
      int count = 0;
      // Stepping p past the start of a match is what makes the search move on; without it the same
      // line would be found again forever.
      for (std::size_t p = 0; (p = out.find("\nHub register", p)) != std::string::npos; ++p)
        ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so the process goes before the bus link and before the
  // directories it works in.
  TempDir www_, cwd_;
  std::optional<BusPeer> bus_;
  std::optional<Process> proc_;
  std::uint16_t http_ = 0;
};

TEST_F(Gateway, StartUpLines) {
  Launch();
  const std::string out = proc_->Stdout();
  EXPECT_NE(out.find("VEK client connected to tcp://localhost:" + Str(bus_->port()) +
                     " \nwww= " + www_.path().string() + "\n"),
            std::string::npos)
      << out;
  // The counterpart is VerboseLines, which expects this line when the flag is given.
  EXPECT_EQ(out.find("\nVerbose"), std::string::npos);
}

TEST(StartUp, BusServerUnreachable) {
  TempDir cwd;
  // The port was free when picked and nothing here listens on it, so the dial fails. The program
  // must then end by itself within the run's limit.
  const auto port = FreeTcpPort();
  const auto http = FreeTcpPort();
  auto r = vektest::Run({Program("vekweb"), "tcp", "--tport", Str(port), "--hport", Str(http)}, 30s,
                        InDir(cwd.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("vekweb"), std::string::npos) << "banner";
  EXPECT_EQ(r.out.find("server started"), std::string::npos);
  // The match covers the whole of standard error, and the dot does not match a line break, so
  // exactly one line with a time stamp is accepted.
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dial tcp localhost:\d+: .*\n$)");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

TEST(StartUp, DeviceThatCannotBeOpened) {
  TempDir cwd;
  Pty pty;
  const fs::path plain = cwd.Write("plain", "not a terminal");
  // The first two cases name a working pseudo-terminal, so the speed is left as the reason to
  // fail; the last two name a path that cannot serve as a terminal.
  struct Case {
    std::string name;
    std::string dev;
    std::string baud;
    std::string err;
  } cases[] = {
      {"speed outside the standard list", pty.name(), "250000", "unsupported baud rate 250000"},
      {"another non-standard speed", pty.name(), "230400", "unsupported baud rate 230400"},
      {"not a terminal", plain.string(), "115200", "open " + plain.string() + ": "},
      {"missing device", "/dev/vek-no-such-tty", "9600", "open /dev/vek-no-such-tty: "},
  };
  for (const auto& c : cases) {
    auto r = vektest::Run({Program("vekweb"), "device", "--dev", c.dev, "--baud", c.baud, "--hport",
                           Str(FreeTcpPort())},
                          30s, InDir(cwd.path()));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.find("server started"), std::string::npos) << c.name;
  }
}

TEST(StartUp, TlsWithoutKeyPairIsFatal) {
  TempDir cwd, keys;
  BusPeer bus = BusPeer::Listen(labels);
  auto p = Process::Start({Program("vekweb"), "tcp", "--tport", Str(bus.port()), "--tls",
                           "--keypath", keys.path().string()},
                          InDir(cwd.path()));
  // The link has to come up although the start is going to fail: the program dials the bus before
  // it misses the key pair.
  ASSERT_TRUE(bus.Accept());
  // The key directory is empty, and cert.pem is the file reported as missing. The message is
  // looked for on standard output, not on standard error.
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Stdout().find("FATAL open " + keys.path().string() +
                            "/cert.pem: No such file or directory"),
            std::string::npos)
      << p.Stdout();
}

TEST_F(Gateway, StaticSiteThroughCurl) {
  Launch();
  // `out` is everything curl prints. Where the status is what counts, the body goes to /dev/null
  // and `-w` leaves the three digits. `--path-as-is` stops curl from removing the dots itself, so
  // the server has to resolve them: /../a.txt ends up at the site's root and is found, /../secret
  // is looked up there too and is not. Of the ten bytes, `-2` asks for the last two, 89, and `20-`
  // starts past the end, hence 416.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{Url("/")}, "<h1>vek</h1>"},
      {{Url("/sub")}, "<p>sub</p>"},
      {{"--path-as-is", Url("/../a.txt")}, "0123456789"},
      {{"--path-as-is", Url("/../secret")}, "{\"message\":\"Not Found\"}\n"},
      {{Url("/%2e%2e/secret")}, "{\"message\":\"Not Found\"}\n"},
      {{Url("/..%2f..%2fsecret")}, "{\"message\":\"Not Found\"}\n"},
      {{Url("/a.txt%00")}, "{\"message\":\"Bad Request\"}\n"},
      {{"-r", "2-4", Url("/a.txt")}, "234"},
      {{"-r", "-2", Url("/a.txt")}, "89"},
      {{"-w", "%{http_code}", "-o", "/dev/null", "-r", "20-", Url("/a.txt")}, "416"},
      {{"-w", "%{http_code}", "-o", "/dev/null", "-X", "POST", Url("/")}, "405"},
      {{"-X", "POST", Url("/a.txt")}, "{\"message\":\"Method Not Allowed\"}\n"},
      {{"-w", "%{http_code}", "-o", "/dev/null", "-X", "OPTIONS", Url("/nowhere")}, "204"},
      {{"-w", "%{http_code}", "-o", "/dev/null", Url("/ws/gw/text/1")}, "400"},
      {{"-w", "%{http_code}", "-o", "/dev/null", Url("/ws/gw/tmux")}, "400"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
  // Multiple ranges, then conditional requests with the validators of the first answer.
  auto multi = Curl({"-i", "-r", "0-1,8-9", Url("/a.txt")});
  EXPECT_NE(multi.out.find("206 Partial Content"), std::string::npos);
  EXPECT_NE(multi.out.find("Content-Type: multipart/byteranges; boundary="), std::string::npos);
  // The number after the slash is the size of the whole file, not of the part.
  EXPECT_NE(multi.out.find("Content-Range: bytes 8-9/10\r\n"), std::string::npos);
  auto head = Curl({"-i", Url("/a.txt")});
  std::smatch m;
  // The group takes the quotes along, since they belong to the tag and have to go back in the
  // request headers. The value is copied out because the next search overwrites m.
  ASSERT_TRUE(std::regex_search(head.out, m, std::regex("ETag: (\"[^\"]+\")")));
  const std::string etag = m[1];
  // Stops before the carriage return, which would otherwise end up inside the If-Modified-Since
  // header below.
  ASSERT_TRUE(std::regex_search(head.out, m, std::regex("Last-Modified: ([^\r]+)")));
  const std::string lm = m[1];
  EXPECT_EQ(
      Curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "If-None-Match: " + etag, Url("/a.txt")})
          .out,
      "304");
  EXPECT_EQ(Curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "If-Modified-Since: " + lm,
                  Url("/a.txt")})
                .out,
            "304");
  EXPECT_EQ(
      Curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "If-None-Match: \"x\"", Url("/a.txt")})
          .out,
      "200");
  // If-Range honours the range while the tag still matches, giving 012; with an outdated tag the
  // whole file comes instead, so that a client cannot join parts of two versions.
  EXPECT_EQ(Curl({"-r", "0-2", "-H", "If-Range: " + etag, Url("/a.txt")}).out, "012");
  EXPECT_EQ(Curl({"-r", "0-2", "-H", "If-Range: \"old\"", Url("/a.txt")}).out, "0123456789");
  // CORS headers and the request log line.
  auto options =
      Curl({"-i", "-X", "OPTIONS", "-H", "Access-Control-Request-Headers: X-Y", Url("/x")});
  // The preflight answer lists the methods by itself but echoes the headers the request asked for,
  // here X-Y.
  EXPECT_NE(options.out.find("Access-Control-Allow-Methods: GET,HEAD,PUT,POST,DELETE\r\n"),
            std::string::npos);
  EXPECT_NE(options.out.find("Access-Control-Allow-Headers: X-Y\r\n"), std::string::npos);
  EXPECT_NE(head.out.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  // The 10 in bytes_out is the size of a.txt, so the log line of a partial answer, such as three
  // bytes for `2-4`, does not fit.
  std::regex logLine(
      R"(\{"time":"[^"]+","id":"","remote_ip":"127\.0\.0\.1","host":"127\.0\.0\.1:\d+","method":"GET","uri":"/a\.txt","user_agent":"curl/[^"]+","status":200,"error":"","latency":\d+,"latency_human":"[^"]+","bytes_in":0,"bytes_out":10\}\n)");
  EXPECT_TRUE(std::regex_search(proc_->Stdout(), logLine)) << proc_->Stdout();
}

TEST_F(Gateway, EmptyWwwServesTheWorkingDirectory) {
  // Launch has already passed a `--www`; this later one replaces it with an empty value, and the
  // file secret from the working directory becomes reachable.
  Launch({"--www", ""});
  EXPECT_NE(proc_->Stdout().find("\nwww= \n"), std::string::npos);
  EXPECT_EQ(Curl({Url("/secret")}).out, "outside");
}

TEST_F(Gateway, PerRouteClientGetsItsRecordsAsTextOrBinary) {
  Launch();
  WsClient text(http_, "/ws/gw/text/1.3.4");
  ASSERT_FALSE(text.HandshakeError()) << text.HandshakeError().message();
  WsClient cbor(http_, "/ws/gw/cbor/1.3.4");
  ASSERT_TRUE(WaitRegistered(2));
  // Two records that do not fit the text client go first, one of another type and one of another
  // route. Had either been let through, it would have arrived ahead of hello and failed the check
  // below.
  ASSERT_TRUE(bus_->Send(Rec("1.3.4", "raw", "not for text")));
  ASSERT_TRUE(bus_->Send(Rec("1.3.5", "text", "other route")));
  ASSERT_TRUE(bus_->Send(Rec("1.3.4", "text", "hello")));
  // The length is given because the payload contains a zero byte, at which a plain literal would
  // end. It checks that binary data passes unchanged.
  ASSERT_TRUE(bus_->Send(Rec("1.3.4", "cbor", std::string("\x01\x00\xff", 3))));
  auto m = text.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hello");
  EXPECT_FALSE(m->binary);
  auto b = cbor.Receive();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, std::string("\x01\x00\xff", 3));
  EXPECT_TRUE(b->binary);
  // A WebSocket request is logged when its connection ends, not while it lasts.
  EXPECT_EQ(proc_->Stdout().find("\"status\":101"), std::string::npos) << proc_->Stdout();
  EXPECT_FALSE(text.Receive(300ms)) << "nothing else for the text client";  // then gives up
  cbor.Close();

  // Both connections have ended by now, so their log lines are due; waiting for them first makes
  // the copy of the output below complete.
  ASSERT_TRUE(proc_->WaitStdout("\"uri\":\"/ws/gw/text/1.3.4\""));
  ASSERT_TRUE(proc_->WaitStdout("\"uri\":\"/ws/gw/cbor/1.3.4\""));
  const std::string out = proc_->Stdout();
  EXPECT_NE(out.find("\nGateway: gw\tChannel: 1.3.4\tTyp: text"), std::string::npos);
  std::regex open(
      R"(\nWebsocket &\{0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+\} open: /ws/gw/text/1\.3\.4)");
  EXPECT_TRUE(std::regex_search(out, open)) << out;
  const std::regex logged(
      R"(\{"time":"[^"]+","id":"","remote_ip":"127\.0\.0\.1","host":"127\.0\.0\.1:\d+","method":"GET","uri":"/ws/gw/(text|cbor)/1\.3\.4","user_agent":"[^"]*","status":101,"error":"","latency":(\d+),"latency_human":"[^"]+","bytes_in":0,"bytes_out":0\}\n)");
  std::map<std::string, int> lines;
  // The iterator points into `out` and `logged`, so both have to be named objects that outlive the
  // loop.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), logged); it != std::sregex_iterator();
       ++it) {
    // Counts the lines per type; comparing the whole map below then proves one line for each
    // connection, neither missing nor doubled.
    ++lines[(*it)[1]];
    // The text client's connection lasted through the 300 ms wait for nothing.
    if ((*it)[1] == "text") {
      // The latency is in nanoseconds: 300 ms are 300,000,000. It therefore measures the life of
      // the connection and not just the handshake.
      EXPECT_GE(std::stoll((*it)[2]), 300'000'000) << it->str();
    }
  }
  EXPECT_EQ(lines, (std::map<std::string, int>{{"cbor", 1}, {"text", 1}})) << out;
}

TEST_F(Gateway, MultiplexedClientBothWays) {
  Launch();
  WsClient mux(http_, "/ws/gw/tmux");
  ASSERT_FALSE(mux.HandshakeError());
  ASSERT_TRUE(WaitRegistered(1));
  ASSERT_TRUE(bus_->Send(Rec("1.3.4", "text", "hello")));
  ASSERT_TRUE(bus_->Send(Rec("1.3.4", "cbor", "hello")));
  ASSERT_TRUE(bus_->Send(Rec("2", "senml_cbor", "")));
  // A multiplexed client sees a record as channel, type and payload joined by underscores. Records
  // of type text come as text messages, the others as binary; an empty payload leaves the last
  // underscore at the end.
  struct Want {
    std::string data;
    bool binary;
  } wants[] = {{"1.3.4_text_hello", false}, {"1.3.4_cbor_hello", true}, {"2_senml_cbor_", true}};
  for (const auto& w : wants) {
    auto m = mux.Receive();
    ASSERT_TRUE(m) << w.data;
    EXPECT_EQ(m->data, w.data);
    EXPECT_EQ(m->binary, w.binary) << w.data;
  }
  // On the way in, the first two underscores split the message and the rest is payload, so
  // 2_text_a_b keeps a_b. A type that contains an underscore does not survive this:
  // 1.3.4_senml_cbor_XY arrives with type senml and payload cbor_XY.
  struct Sent {
    std::string message;
    std::string ch, typ, payload;
  } sent[] = {
      {"2_text_a_b", "2", "text", "a_b"},
      {"2_text_", "2", "text", ""},
      {"1.3.4_senml_cbor_XY", "1.3.4", "senml", "cbor_XY"},
  };
  for (const auto& s : sent) {
    ASSERT_TRUE(mux.Send(s.message, true));
    auto frame = bus_->ReceiveFrame();
    ASSERT_TRUE(frame) << s.message;
    // Compares the encoded bytes, not the decoded record, so the label and the checksum or framing
    // around the payload have to agree with the library's own encoding too.
    EXPECT_EQ(*frame, vek::Frame(Rec(s.ch, s.typ, s.payload), labels)) << s.message;
  }
  EXPECT_NE(proc_->Stdout().find("\nGateway: gw\tChannel: all\tTyp: all"), std::string::npos);
  // The bytes are printed in decimal: 50 is the digit 2, 95 the underscore and 116 101 120 116
  // spell text, which makes this the message 2_text_ sent above.
  EXPECT_NE(proc_->Stdout().find("\nmessage = [50 95 116 101 120 116 95]"), std::string::npos);

  // One underscore only: the connection ends, nothing reaches the bus, the fault is reported.
  ASSERT_TRUE(mux.Send("2_text"));
  EXPECT_FALSE(mux.Receive());
  EXPECT_FALSE(bus_->Receive(500ms));
  EXPECT_TRUE(proc_->WaitStdout("[PANIC RECOVER] malformed multiplexed message"));
  // The fault stands in for the request's log line.
  EXPECT_EQ(proc_->Stdout().find("\"uri\":\"/ws/gw/tmux\""), std::string::npos) << proc_->Stdout();
  // The server goes on.
  EXPECT_EQ(Curl({Url("/a.txt")}).out, "0123456789");
}

TEST_F(Gateway, PerRouteMessagesTakeTheRouteOfTheUrl) {
  Launch();
  WsClient c(http_, "/ws/gw/text/1.3.4");
  WsClient all(http_, "/ws/gw/raw/127");  // channel 127 is multiplexed whatever the type says
  ASSERT_TRUE(WaitRegistered(2));
  // The content looks like a multiplexed message on purpose: on a per-route connection it must
  // stay payload as a whole, with channel and type taken from the URL.
  ASSERT_TRUE(c.Send("2_cbor_x"));
  auto td = bus_->Receive();
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Ch, "1.3.4");
  EXPECT_EQ(td->Typ, "text");
  EXPECT_EQ(td->Payload.view(), "2_cbor_x");
  ASSERT_TRUE(all.Send("5_text_hi"));
  td = bus_->Receive();
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Ch, "5");
  EXPECT_EQ(td->Payload.view(), "hi");
  // Neither this channel nor this type appears in a URL above; the multiplexed client gets the
  // record all the same, with both in front.
  ASSERT_TRUE(bus_->Send(Rec("9", "hci", "z")));
  auto m = all.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "9_hci_z");
  EXPECT_TRUE(m->binary);
}

TEST_F(Gateway, MessageSizeBound) {
  Launch();
  WsClient c(http_, "/ws/gw/text/1");
  ASSERT_TRUE(WaitRegistered(1));
  // 1024 bytes are the largest message that passes. One byte more ends the connection with 1009,
  // the WebSocket code for a message too big, and nothing of it reaches the bus.
  ASSERT_TRUE(c.Send(std::string(1024, 'a')));
  auto td = bus_->Receive();
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Payload.size(), 1024u);
  ASSERT_TRUE(c.Send(std::string(1025, 'b')));
  EXPECT_FALSE(c.Receive());
  // The close reason is known once a read has met the close frame, so the failed Receive has to
  // come first.
  EXPECT_EQ(c.Reason().code, 1009);
  EXPECT_FALSE(bus_->Receive(300ms));
}

TEST_F(Gateway, HandshakeRefusals) {
  Launch();
  const std::string host = "127.0.0.1:" + Str(http_);
  WsClient foreign(http_, "/ws/gw/text/1", "http://evil.example");
  EXPECT_TRUE(foreign.HandshakeError());
  EXPECT_EQ(foreign.HandshakeResponse().result_int(), 403u);
  WsClient invalid(http_, "/ws/gw/text/1", "::not a url::");
  EXPECT_EQ(invalid.HandshakeResponse().result_int(), 403u);
  WsClient same(http_, "/ws/gw/text/1", "http://127.0.0.1:" + Str(http_));
  EXPECT_FALSE(same.HandshakeError());
  // The origin has another scheme and capital letters, yet is accepted: what has to agree with the
  // Host header is host and port, regardless of case. The fourth argument sets that Host header.
  WsClient upper(http_, "/ws/gw/text/1", "https://LOCALHOST:" + Str(http_),
                 "localhost:" + Str(http_));
  EXPECT_FALSE(upper.HandshakeError());
  EXPECT_TRUE(std::regex_search(
      proc_->Stdout(),
      std::regex("\"status\":403,\"error\":\"websocket: request origin not allowed\"")));
}

TEST_F(Gateway, BrowserCloseIsLoggedUnlessGoingAway) {
  Launch();
  {
    WsClient c(http_, "/ws/gw/text/1");
    // The blocks wait for 1, 2 and 3 registrations because the count includes the clients already
    // closed.
    ASSERT_TRUE(WaitRegistered(1));
    c.Close(1000);
  }
  EXPECT_TRUE(proc_->WaitStderr(" websocket: close 1000 (normal)"));
  {
    WsClient c(http_, "/ws/gw/text/1");
    ASSERT_TRUE(WaitRegistered(2));
    c.Close(1001);
  }
  {
    WsClient c(http_, "/ws/gw/text/1");
    ASSERT_TRUE(WaitRegistered(3));
    c.Close(4000);
  }
  EXPECT_TRUE(proc_->WaitStderr(" websocket: close 4000"));
  // Checked after the line for 4000 has appeared. That client came after the one closing with
  // 1001, so a line for 1001 has had its time to show up.
  EXPECT_EQ(proc_->Stderr().find("1001"), std::string::npos);
  // Each read, the last failing one included, is printed.
  EXPECT_NE(proc_->Stdout().find("\nmessage = []"), std::string::npos);
}

TEST_F(Gateway, FramesBreakingTheProtocolEndTheConnection) {
  Launch();
  // These frames go straight to the socket, since a proper client library would refuse to build
  // them. In the first, the second byte 0x02 gives the length without the mask bit that a client
  // must set; 0x82 has it. 0xC1 is a text frame with a reserved bit set, 0xC3 opens a two-byte
  // character that 0x28 cannot continue, and 0x83 carries an opcode the standard leaves undefined.
  struct Case {
    std::string name;
    std::string frame;
    std::uint16_t code;
  } cases[] = {
      {"unmasked", std::string("\x81\x02hi", 4), 1002},
      {"reserved bit", std::string("\xC1\x82\x00\x00\x00\x00hi", 8), 1002},
      {"bad UTF-8 in text", std::string("\x81\x82\x00\x00\x00\x00\xC3\x28", 8), 1007},
      {"unknown opcode", std::string("\x83\x80\x00\x00\x00\x00", 6), 1002},
  };
  int registered = 0;
  for (const auto& c : cases) {
    WsClient w(http_, "/ws/gw/text/1");
    ASSERT_TRUE(WaitRegistered(++registered));
    boost::asio::write(w.socket(), boost::asio::buffer(c.frame));
    // The server's close frame carries the status code; then the connection ends.
    std::string got = w.ReadRawUntilClosed();
    ASSERT_GE(got.size(), 4u) << c.name;
    // 0x88 is a final close frame. Its two header bytes are followed by the code, high byte first:
    // 0x03 and 0xEA make 3 * 256 + 234 = 1002. The casts are needed because a plain char may be
    // negative.
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88) << c.name;
    EXPECT_EQ((static_cast<unsigned char>(got[2]) << 8) | static_cast<unsigned char>(got[3]),
              c.code)
        << c.name;
  }
  EXPECT_FALSE(bus_->Receive(300ms));
  EXPECT_EQ(Curl({Url("/a.txt")}).out, "0123456789");
}

TEST_F(Gateway, BlineRoutes) {
  Launch({"--bline"});
  // With this flag the path needs one more segment than usual; the shorter form that works
  // elsewhere is answered with 404.
  WsClient five(http_, "/ws/g/t/5/9");
  EXPECT_FALSE(five.HandshakeError());
  WsClient four(http_, "/ws/g/t/5");
  EXPECT_TRUE(four.HandshakeError());
  EXPECT_EQ(four.HandshakeResponse().result_int(), 404u);
  // One registration is enough, as the refused client never became a WebSocket.
  ASSERT_TRUE(WaitRegistered(1));
  ASSERT_TRUE(five.Send("x"));
  auto frame = bus_->ReceiveFrame();
  ASSERT_TRUE(frame);
  // The 5 and the 9 of the URL do not reach the frame: the channel is empty and the type is the t
  // from the third segment.
  EXPECT_EQ(*frame, vek::Frame(Rec("", "t", "x"), labels)) << "empty route, unknown label";
  EXPECT_NE(proc_->Stdout().find("\nGateway: g\tChannel: \tTyp: t"), std::string::npos);
}

TEST_F(Gateway, VerboseLines) {
  Launch({"--verbose"});
  WsClient c(http_, "/ws/gw/text/1.3.4");
  ASSERT_TRUE(WaitRegistered(1));
  ASSERT_TRUE(bus_->Send(Rec("1.3.4", "text", "hi")));
  ASSERT_TRUE(c.Receive());
  ASSERT_TRUE(c.Send("yo"));
  ASSERT_TRUE(bus_->Receive());
  c.Close();
  // Waits for the last of the expected lines, so that the output copied next holds the earlier
  // ones as well.
  EXPECT_TRUE(proc_->WaitStdout("closed"));
  const std::string out = proc_->Stdout();
  // The channel is shown in its encoded form as well: 1.3.4 becomes 0x81 0x83 0x04, with the high
  // bit set on the bytes that have another one after them.
  for (const char* want :
       {"\nVerbose", "\nwritePump: Ch=1.3.4(0x818304), Typ=text(0x02), Payload= hi",
        "\nreadPump: Ch=1.3.4, Typ=text, Payload= yo", "VEK-Write: Ch: 1.3.4, Typ: text"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // The closing line prints the connection without the ampersand that the opening line has before
  // the brace.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\nWebsocket \{0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+\} closed)")));
}

TEST_F(Gateway, LinkEndIsReportedAndEndsTheProcess) {
  Launch();
  // Nothing else tells the program to stop: it has to notice the lost link, name it on standard
  // error and end with status 1.
  bus_->Close();
  EXPECT_EQ(proc_->Wait(10s), 1);
  EXPECT_NE(proc_->Stderr().find("VEK link tcp://localhost:" + Str(bus_->port()) + " closed"),
            std::string::npos)
      << proc_->Stderr();
}

TEST_F(Gateway, ManyConnectionsOpenedAndDroppedAtOnce) {
  Launch();
  {
    boost::asio::io_context io;
    // Keeps the sockets open side by side without a byte sent on them; leaving the block drops
    // them together. They are declared after the io_context and so are destroyed before it.
    std::vector<boost::asio::ip::tcp::socket> socks;
    for (int i = 0; i < 1000; ++i) {
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), http_}, ec);
      if (!ec) socks.push_back(std::move(s));
    }
    // Leaves room for some refused connects, since the point is whether the server still answers
    // afterwards.
    EXPECT_GT(socks.size(), 900u);
  }
  WsClient c(http_, "/ws/gw/text/1");
  EXPECT_FALSE(c.HandshakeError());
  EXPECT_EQ(Curl({Url("/a.txt")}).out, "0123456789");
}

// A client that never reads holds nobody up for longer than the write deadline: the others
// receive everything, and that client is dropped.
TEST_F(Gateway, BrowserThatNeverReads) {
  Launch();
  WsClient stuck(http_, "/ws/gw/raw/1");
  // A small receive buffer makes the kernel take less on behalf of the stuck client, so the
  // gateway's writes to it block sooner.
  const int small = 4096;
  ::setsockopt(stuck.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  WsClient live(http_, "/ws/gw/raw/1");
  ASSERT_TRUE(WaitRegistered(2));
  const std::string big(60000, 'z');
  constexpr int records = 200;  // 12 MB: far beyond what the kernel buffers for the stuck one
  // Sending has to run beside the reading below: in a single thread, a full link would stop the
  // sender before the live client is read.
  std::thread sender([&] {
    for (int i = 0; i < records; ++i) bus_->Send(Rec("1", "raw", big));
  });
  int got = 0;
  for (int i = 0; i < records; ++i) {
    auto m = live.Receive(30s);
    // Leaves the loop instead of the test, because the thread must be joined first; destroying a
    // running thread object ends the whole program.
    if (!m) break;
    ++got;
  }
  sender.join();
  EXPECT_EQ(got, records);
  // The line comes from the failed write to the stuck client, which shows that it was given up
  // rather than waited for.
  EXPECT_TRUE(proc_->WaitStdout("\nErr= ", 5s));
}

// Access control: a token file with two read-write tokens and a read-only one.
constexpr const char* rwToken = "rw-Q7x2mZ9pL4";
constexpr const char* roToken = "ro-K3v8nB1wT6";
constexpr const char* otherToken = "second-H5j0cR2y";

// Adds the token file and helpers for presenting a token. The inherited Curl and Url carry none,
// so a request made with them alone is one without credentials.
class Guarded : public Gateway {
 protected:
  void LaunchGuarded(std::vector<std::string> extra = {}) {
    // The file mixes what the reader has to cope with: a comment, an empty line, a token marked
    // read-only by its `ro:` prefix, and a plain token after it, which shows that the prefix holds
    // for its own line.
    const auto file = cwd_.Write("tokens", std::string("# who may look\n") + rwToken +
                                               "\n\nro:" + roToken + "\n" + otherToken + "\n");
    extra.insert(extra.begin(), {"--tokenfile", file.string()});
    Launch(extra);
  }
  std::string Code(std::vector<std::string> args) {
    // Inserted in front, so the caller's URL stays last. The result is the status as text, for
    // example 401.
    args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
    return Curl(args).out;
  }
  static std::string Bearer(const char* token) {
    return std::string("Authorization: Bearer ") + token;
  }
  static WsClient::Headers BearerHeader(const char* token) {
    return {{"Authorization", std::string("Bearer ") + token}};
  }
  // No token (nor a wrong guess) shows in anything the gateway printed.
  void ExpectNoSecretInOutput(std::vector<std::string> more = {}) {
    // Looks at what has been printed so far, so it belongs at the end of a test, after the
    // requests whose log lines it should cover.
    const std::string all = proc_->Stdout() + proc_->Stderr();
    more.insert(more.end(), {rwToken, roToken, otherToken});
    for (const auto& t : more) EXPECT_EQ(all.find(t), std::string::npos) << t << " in\n" << all;
  }
};

TEST_F(Guarded, NothingIsServedOrUpgradedWithoutAToken) {
  LaunchGuarded();
  // These headers make curl send a genuine WebSocket handshake, so the refusal cannot be put down
  // to an incomplete upgrade.
  const std::vector<std::string> upgrade{
      "-H", "Connection: Upgrade",       "-H", "Upgrade: websocket",
      "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  // The path that does not exist is answered with 401 like the others, not with 404: the token is
  // checked before the path is looked up.
  for (const char* path : {"/", "/a.txt", "/sub", "/nowhere", "/ws/gw/tmux", "/ws/gw/text/1"}) {
    EXPECT_EQ(Code({Url(path)}), "401") << path;
    EXPECT_EQ(Code({"-I", Url(path)}), "401") << path;
    std::vector<std::string> args = upgrade;
    args.push_back(Url(path));
    EXPECT_EQ(Code(args), "401") << path;
  }
  for (const char* path : {"/ws/gw/text/1.3.4", "/ws/gw/tmux"}) {
    WsClient c(http_, path);
    EXPECT_TRUE(c.HandshakeError()) << path;
    EXPECT_EQ(c.HandshakeResponse().result_int(), 401u) << path;
    EXPECT_EQ(c.HandshakeResponse()[boost::beast::http::field::www_authenticate],
              "Bearer realm=\"vekweb\"");
  }
  // The Accept header makes the difference: a client that asks for HTML gets the form in the body,
  // and still nothing of the page it requested.
  auto page = Curl({"-i", "-H", "Accept: text/html", Url("/")});
  EXPECT_NE(page.out.find("<form method=\"post\" action=\"/login\">"), std::string::npos)
      << "a browser is shown the login form";
  EXPECT_EQ(page.out.find("<h1>vek</h1>"), std::string::npos);
  EXPECT_EQ(Code({"-X", "OPTIONS", Url("/a.txt")}), "204") << "preflight carries no credential";
  // None of the handshakes above got as far as becoming a client.
  EXPECT_EQ(proc_->Stdout().find("Hub register"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      proc_->Stdout(),
      std::regex(
          R"("uri":"/a\.txt","user_agent":"curl/[^"]+","status":401,"error":"code=401, message=missing token")")))
      << proc_->Stdout();
}

TEST_F(Guarded, EveryTokenOfTheFileOpensSiteAndEndpoints) {
  LaunchGuarded();
  // The read-only token is included, as reading the site needs no more. A token is accepted in the
  // Authorization header and as a query parameter alike.
  for (const char* t : {rwToken, otherToken, roToken}) {
    EXPECT_EQ(Curl({"-H", Bearer(t), Url("/")}).out, "<h1>vek</h1>") << t;
    EXPECT_EQ(Curl({Url(std::string("/a.txt?token=") + t)}).out, "0123456789") << t;
  }
  WsClient text(http_, "/ws/gw/text/1.3.4", {}, {}, BearerHeader(otherToken));
  ASSERT_FALSE(text.HandshakeError()) << text.HandshakeError().message();
  WsClient mux(http_, std::string("/ws/gw/tmux?token=") + rwToken);
  ASSERT_FALSE(mux.HandshakeError()) << mux.HandshakeError().message();
  ASSERT_TRUE(WaitRegistered(2));
  // One record serves both clients: the per-route one gets the bare payload, the multiplexed one
  // gets it with channel and type in front.
  ASSERT_TRUE(bus_->Send(Rec("1.3.4", "text", "hello")));
  auto m = text.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hello");
  m = mux.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "1.3.4_text_hello");
  ASSERT_TRUE(mux.Send("2_text_up"));
  auto td = bus_->Receive();
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Payload.view(), "up");
  // The request line of a WebSocket is written when the connection ends, so it has to be closed
  // before the log can be checked.
  mux.Close();
  ASSERT_TRUE(proc_->WaitStdout("\"uri\":\"/ws/gw/tmux?token=REDACTED\""));
  ExpectNoSecretInOutput();
}

TEST_F(Guarded, BrowserLogsInOnceAndTheCookieOpensTheWebSocket) {
  LaunchGuarded();
  const auto jar = (cwd_.path() / "jar").string();
  // `-c` stores the cookie in a file, and the later requests send it back with `-b`, as a browser
  // would.
  auto login = Curl({"-i", "-c", jar, Url(std::string("/login?token=") + rwToken)});
  EXPECT_NE(login.out.find("HTTP/1.1 303 See Other"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("Location: /\r\n"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find(std::string("Set-Cookie: vekweb_token=") + rwToken +
                           "; Path=/; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos)
      << login.out;
  EXPECT_EQ(Curl({"-b", jar, Url("/a.txt")}).out, "0123456789");
  // The form posts the token in its body; curl follows the redirect to the page.
  EXPECT_EQ(Curl({"-L", "-c", jar + "2", "-b", jar + "2", "-d", std::string("token=") + roToken,
                  Url("/login")})
                .out,
            "<h1>vek</h1>");
  EXPECT_EQ(Code({"-H", "Accept: text/html", Url("/login")}), "200") << "the form itself is open";

  // A script in a browser cannot add an Authorization header to a WebSocket handshake, but the
  // browser sends its cookies along. The Origin is set too, since a browser sends it and the
  // origin check applies as well.
  WsClient ws(http_, "/ws/gw/text/4", std::string("http://127.0.0.1:") + Str(http_), {},
              {{"Cookie", std::string("vekweb_token=") + rwToken}});
  ASSERT_FALSE(ws.HandshakeError()) << ws.HandshakeError().message();
  ASSERT_TRUE(WaitRegistered(1));
  ASSERT_TRUE(bus_->Send(Rec("4", "text", "via cookie")));
  auto m = ws.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "via cookie");

  auto out = Curl({"-i", "-b", jar, Url("/logout")});
  // An empty value with Max-Age=0 is how a server makes the browser drop a cookie. Path matches
  // the one set at login; otherwise the stored cookie would stay.
  EXPECT_NE(out.out.find("Set-Cookie: vekweb_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << out.out;
  ExpectNoSecretInOutput();
}

TEST_F(Guarded, WrongTokensAre401AndSlow) {
  LaunchGuarded();
  // The three places a token can come from: header, cookie and query. `-G` turns the `-d` data
  // into a query string instead of a posted body.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-H", "Authorization: Bearer guess-Aa1"}},
      {{"-b", "vekweb_token=guess-Bb2"}},
      {{"-G", "-d", "token=guess-Cc3"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"-i"});
    args.push_back(Url("/a.txt"));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Curl(args);
    // A wrong token is answered with a delay. The measured time includes starting curl, so it can
    // only be longer than the server's wait, and a lower bound is enough.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms) << c.args[1];
    EXPECT_NE(r.out.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << r.out;
    // The error part sets a wrong token apart from a missing one, whose answer names just the
    // realm.
    EXPECT_NE(r.out.find("WWW-Authenticate: Bearer realm=\"vekweb\", error=\"invalid_token\""),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("0123456789"), std::string::npos);
  }
  WsClient ws(http_, "/ws/gw/tmux", {}, {}, BearerHeader("guess-Dd4"));
  EXPECT_EQ(ws.HandshakeResponse().result_int(), 401u);
  EXPECT_EQ(Code({"-X", "POST", "-d", "token=guess-Ee5", Url("/login")}), "401");
  // Each guess has a different ending, so one that shows up in the output points to the request
  // that leaked it.
  ExpectNoSecretInOutput({"guess-Aa1", "guess-Bb2", "guess-Cc3", "guess-Dd4", "guess-Ee5"});
}

TEST_F(Guarded, ReadOnlyTokenReceivesButCannotSend) {
  LaunchGuarded();
  WsClient ro(http_, "/ws/gw/text/1", {}, {}, BearerHeader(roToken));
  ASSERT_FALSE(ro.HandshakeError());
  ASSERT_TRUE(WaitRegistered(1));
  ASSERT_TRUE(bus_->Send(Rec("1", "text", "look")));
  auto m = ro.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "look");
  // The send succeeds on the client's side; the refusal comes back as a close with 1008, the code
  // for a policy violation, which the failed Receive picks up.
  ASSERT_TRUE(ro.Send("touch"));
  EXPECT_FALSE(ro.Receive());
  EXPECT_EQ(ro.Reason().code, 1008);
  EXPECT_FALSE(bus_->Receive(300ms));
}

TEST_F(Guarded, VerboseOutputAndConfigFileKeepTheSecret) {
  // The token in the configuration file, so that it stands on no command line.
  cwd_.Write("vekweb.yaml", std::string("token: ") + rwToken + "\n");
  // Launch and not LaunchGuarded: no token file is named, so access control has to come from the
  // configuration file written just before the start.
  Launch({"--verbose"});
  EXPECT_EQ(Curl({"-H", Bearer(rwToken), Url("/a.txt")}).out, "0123456789");
  // A second parameter stands before the token to check that the log keeps it and replaces just
  // the token's value.
  WsClient ws(http_, std::string("/ws/gw/text/1?x=1&token=") + rwToken);
  ASSERT_FALSE(ws.HandshakeError());
  ASSERT_TRUE(WaitRegistered(1));
  ASSERT_TRUE(ws.Send("hi"));
  ASSERT_TRUE(bus_->Receive());
  ws.Close();
  ASSERT_TRUE(proc_->WaitStdout("\"uri\":\"/ws/gw/text/1?x=1&token=REDACTED\""));
  // Without this the test would also pass on a gateway that ignored the configuration and let
  // everybody in.
  EXPECT_EQ(Code({Url("/a.txt")}), "401");
  ExpectNoSecretInOutput();
}

TEST(StartUp, UnusableTokenFileIsFatal) {
  TempDir cwd;
  BusPeer bus = BusPeer::Listen(labels);
  // The second line contains a space, which makes the whole file unusable even though the first
  // line is a fine token.
  const auto file = cwd.Write("tokens", "fine\nnot fine\n");
  for (std::string path : {file.string(), (cwd.path() / "missing").string()}) {
    auto p = Process::Start({Program("vekweb"), "tcp", "--tport", Str(bus.port()), "--hport",
                             Str(FreeTcpPort()), "--tokenfile", path},
                            InDir(cwd.path()));
    // The program dials the bus before it ends over the token file, so the connection has to be
    // taken in both rounds.
    ASSERT_TRUE(bus.Accept());
    EXPECT_EQ(p.Wait(20s), 1) << path;
    EXPECT_NE(p.Stdout().find("FATAL tokenfile: "), std::string::npos) << p.Stdout();
    // The message may name the file but must not quote the faulty line, which could be a mistyped
    // token.
    EXPECT_EQ(p.Stdout().find("not fine"), std::string::npos) << p.Stdout();
    EXPECT_EQ(p.Stdout().find("server started"), std::string::npos);
  }
}

TEST(Device, PseudoTerminalCarriesBothWays) {
  TempDir cwd, www;
  Pty pty;
  const auto http = FreeTcpPort();
  auto p = Process::Start({Program("vekweb"), "device", "--dev", pty.name(), "--baud", "9600",
                           "--hport", Str(http), "--www", www.path().string()},
                          InDir(cwd.path()));
  ASSERT_TRUE(p.WaitStdout("server started on")) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find("VEK on serial:" + pty.name() + ", baud: 9600 "), std::string::npos);
  WsClient c(http, "/ws/dev/tmux");
  ASSERT_FALSE(c.HandshakeError());
  // The same wait as WaitRegistered, for about five seconds, written out because this test does
  // not use the fixture.
  for (int i = 0; i < 500 && p.Stdout().find("\nHub register") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // The device side speaks the same frames as the TCP link, so the test writes an encoded frame
  // into the terminal and reads one back.
  ASSERT_TRUE(pty.Write(vek::Frame(Rec("3.1", "text", "from the device"), labels)));
  auto m = c.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "3.1_text_from the device");
  ASSERT_TRUE(c.Send("4_raw_\x01\x02"));
  auto f = pty.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, vek::Frame(Rec("4", "raw", "\x01\x02"), labels));
}

// HTTPS lives on port 443: the gateway runs in a network namespace of its own, on the device
// link, and curl joins that namespace.
TEST(Tls, HttpsOnPort443InItsOwnNetwork) {
  if (!PrivateNetworkAvailable())
    GTEST_SKIP() << "needs root, unshare and ip for a private network namespace";
  TempDir cwd, www, keys;
  www.Write("index.html", "secure");
  auto gen = MakeKeyPair(keys.path(), {"-newkey", "rsa:2048"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  // A network namespace separates sockets but not device files, so the pseudo-terminal can be used
  // from both sides where a loopback listener of the test could not.
  Pty pty;
  auto p = StartInPrivateNetwork(Program("vekweb") + " device --dev " + pty.name() +
                                     " --tls --hport 8080 --keypath " + keys.path().string() +
                                     " --www " + www.path().string(),
                                 InDir(cwd.path()));
  ASSERT_TRUE(p.WaitStdout("server started on")) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find("https server started on [::]:443"), std::string::npos) << p.Stdout();
  // The generated certificate is passed as the authority to trust, so curl verifies the connection
  // instead of skipping the check. The command runs in the network of p, where port 443 is open.
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s",       "--max-time",
                                  "10",   "--cacert", (keys.path() / "cert.pem").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vektest::Run(InNetworkOf(p.pid(), argv), 20s);
  };
  // `--resolve` fixes the address while the URL keeps the name localhost, against which curl
  // checks the certificate.
  EXPECT_EQ(curl({"--resolve", "localhost:443:127.0.0.1", "https://localhost/"}).out, "secure");
  auto h2 = curl({"--http2", "-o", "/dev/null", "-w", "%{http_version}", "--resolve",
                  "localhost:443:127.0.0.1", "https://localhost/"});
  EXPECT_TRUE(h2.out == "1.1" || h2.out == "2")
      << "a client asking for h2 is served by what ALPN settles: " << h2.out;
  EXPECT_NE(curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8080/"}).out, "200")
      << "hport is not used with tls";
}

}  // namespace
