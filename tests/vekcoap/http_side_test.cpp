// The gateway's HTTP side with curl against a simulated device.
#include <gtest/gtest.h>

#include "tests/vekcoap/sim_device.hpp"

namespace {

using namespace coaptest;
using Values = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// GET, POST, PUT and DELETE map to the CoAP codes 1 to 4. The other methods listed are still
// forwarded, with code 0.
TEST(HttpSide, EveryMethodBecomesACoapRequest) {
  Gateway gw(EchoScript);
  struct Case {
    std::vector<std::string> args;  // curl arguments selecting the method
    int code;
  };
  const std::vector<Case> cases = {
      {{"-X", "GET"}, 1},
      {{"-X", "POST", "-d", "p"}, 2},
      {{"-X", "PUT", "-d", "p"}, 3},
      {{"-X", "DELETE"}, 4},
      {{"-I"}, 0},
      {{"-X", "PATCH", "-d", "p"}, 0},
      {{"-X", "PROPFIND"}, 0},
      {{"-X", "TRACE"}, 0},
      {{"-X", "REPORT"}, 0},
  };
  for (const auto& c : cases) {
    // Names the method in a failure message. For {"-I"} the index is 1 % 1 = 0, for the longer
    // lists it is 1.
    SCOPED_TRACE(c.args[1 % c.args.size()]);
    auto before = gw.dev.Requests().size();
    auto args = c.args;
    args.push_back(gw.Url("/1.3.4/x"));
    auto a = Curl(args);
    EXPECT_EQ(a.status, 200);
    // Curl returns after the answer has arrived, and the device stores a request before answering
    // it, so the count is final here without a wait.
    ASSERT_EQ(gw.dev.Requests().size(), before + 1);
    auto r = gw.dev.Requests().back();
    EXPECT_EQ(r.rec.Ch, "1.3.4");
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(r.msg->code, c.code);
    EXPECT_EQ(r.msg->type, coap::NonConfirmable);
    EXPECT_TRUE(r.msg->token.empty());
    EXPECT_EQ(r.msg->Values(coap::UriPath), Values{"x"});
    if (c.args[0] == "-I") {
      EXPECT_EQ(a.body, "");  // a HEAD answer carries no body
      // The echo for HEAD would be "0|x|", four characters: one digit for the code plus three. The
      // header still announces that length although no body follows.
      EXPECT_EQ(a.headers["content-length"], std::to_string(std::to_string(c.code).size() + 3));
    } else {
      EXPECT_EQ(a.body, std::to_string(c.code) + "|x|" + r.msg->payload);
    }
    EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(a.headers["vary"], "Origin");
  }
  // OPTIONS is answered by the CORS layer and never reaches the device.
  auto before = gw.dev.Requests().size();
  auto o = Curl({"-X", "OPTIONS", "-H", "Access-Control-Request-Headers: X-A", gw.Url("/1.3.4/x")});
  EXPECT_EQ(o.status, 204);
  EXPECT_EQ(o.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(o.headers["access-control-allow-methods"], "GET,HEAD,PUT,POST,DELETE");
  EXPECT_EQ(o.headers["access-control-allow-headers"], "X-A");
  EXPECT_EQ(gw.dev.Requests().size(), before);
}

TEST(HttpSide, PathsAndBodies) {
  Gateway gw(EchoScript);
  struct Case {
    std::string path;
    std::string route;
    Values values;
  };
  // Leading slashes are skipped, the query is cut off, and values are split at slashes before they
  // are percent-decoded. A trailing slash adds one empty value: "/1.3.4/" gives {""} while
  // "/1.3.4" gives none.
  const std::vector<Case> cases = {
      {"/1.3.4/temp", "1.3.4", {"temp"}},
      {"/", "0", {}},
      {"/temp", "0", {"temp"}},
      {"//1.3.4/x", "1.3.4", {"x"}},
      {"///1.3.4/a%20b?q=1", "1.3.4", {"a b"}},
      {"///", "0", {}},
      {"/1.3.4/", "1.3.4", {""}},
      {"/1.3.4", "1.3.4", {}},
      {"/1.3.4/a%20b/c", "1.3.4", {"a b", "c"}},
      {"/1.3.4/x?pretty", "1.3.4", {"x"}},
      {"/1.3.4/a%2Fb", "1.3.4", {"a/b"}},  // an encoded slash stays in its option
      {"/a%2Fb/c", "0", {"a/b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // With --path-as-is curl sends the path as written and does not tidy it first.
    auto a = Curl({"--path-as-is", gw.Url(c.path)});
    EXPECT_EQ(a.status, 200);
    auto r = gw.dev.Requests().back();
    EXPECT_EQ(r.rec.Ch, c.route);
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(r.msg->Values(coap::UriPath), c.values);
    EXPECT_TRUE(r.msg->payload.empty());
  }
  auto put = Curl({"-X", "PUT", "--data-binary", "on", gw.Url("/1.3.4/led")});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "3|led|on");
  EXPECT_EQ(gw.dev.Requests().back().msg->payload, "on");
}

TEST(HttpSide, AnswerFollowsTheReplysContentFormat) {
  // The device answers /f/<n> with Content-Format n (none for "none") and the code of /c/<code>.
  Gateway gw([](const Request& req) {
    // The route is already removed here: "/9/50/160" arrives on route 9 with the path {"50",
    // "160"}. The path needs a first value that is "none" or a number, since an exception from
    // stoul would escape the device thread and end the test program.
    auto path = req.msg->Values(coap::UriPath);
    std::optional<std::uint32_t> cf;
    if (path[0] != "none") cf = std::stoul(path[0]);
    std::uint8_t code = path.size() > 1 ? std::uint8_t(std::stoul(path[1])) : coap::Content;
    return std::vector<vek::Data>{Answer(req, code, "<a href=\"x\">&'\t\xE2\x80\xA8\xFF</a>", cf)};
  });
  // Has to stay equal to the payload in the script above. It mixes markup, both kinds of quote, a
  // tab, U+2028 and the byte 0xFF, which is not valid UTF-8.
  const std::string raw = "<a href=\"x\">&'\t\xE2\x80\xA8\xFF</a>";
  const std::string text = "text/plain; charset=UTF-8";
  const std::string json = "application/json; charset=UTF-8";
  const std::string xml = "application/xml; charset=UTF-8";
  struct Case {
    std::string path;
    std::string type;
    std::string body;
  };
  // The text formats and a missing format pass the payload through untouched. JSON (50) turns it
  // into a quoted string with a final newline and escapes U+2028; XML (41) wraps it in an element
  // and keeps U+2028 as it is. Both replace 0xFF with U+FFFD. Code 160 is 5 * 32, or 5.00, and
  // still gives status 200.
  const std::vector<Case> cases = {
      {"/9/none", text, raw},
      {"/9/0", text, raw},
      {"/9/40", text, raw},
      {"/9/42", text, raw},
      {"/9/47", text, raw},
      {"/9/60", text, raw},
      {"/9/50", json,
       R"("\u003ca href=\"x\"\u003e\u0026'\t\u2028\ufffd\u003c/a\u003e")"
       "\n"},
      {"/9/41", xml,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<string>&lt;a href=&#34;x&#34;&gt;"
       "&amp;&#39;&#x9;\xE2\x80\xA8\xEF\xBF\xBD&lt;/a&gt;</string>"},
      {"/9/0/132", text, raw},  // 4.04 NotFound: still 200 with the payload
      {"/9/50/160", json,
       R"("\u003ca href=\"x\"\u003e\u0026'\t\u2028\ufffd\u003c/a\u003e")"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = Curl({gw.Url(c.path)});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], c.type);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(HttpSide, MessageIdsRunFromOneTo999) {
  Gateway gw(EchoScript);
  // A single curl process fetches the URLs one after another, so the order on the bus is the order
  // in which the ids were given out.
  auto r = vektest::Run(
      [&] {
        std::vector<std::string> argv = {Which("curl"), "-s", "--max-time", "60"};
        for (int i = 0; i < 1000; ++i) {
          // One -o covers one URL, so it is repeated for each of them.
          argv.push_back("-o");
          argv.push_back("/dev/null");
          argv.push_back(gw.Url("/1/n"));
        }
        return argv;
      }(),
      90s);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(gw.dev.WaitRequests(1000));
  auto reqs = gw.dev.Requests();
  // Index 0 carries id 1 and index 998 carries id 999. The next request starts again at 1, so 0 is
  // not used.
  for (int i = 0; i < 999; ++i) ASSERT_EQ(reqs[i].msg->messageID, i + 1);
  EXPECT_EQ(reqs[999].msg->messageID, 1);
}

TEST(HttpSide, NoReplyWithinThreeSecondsIs404) {
  Gateway gw(SilentScript);
  // Taken before curl starts, so the measured time includes the whole wait in the gateway and can
  // safely be compared with a lower bound.
  auto start = Clock::now();
  auto a = Curl({gw.Url("/1.3.4/temp")});
  auto took = Clock::now() - start;
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.headers["content-type"], "application/json; charset=UTF-8");
  EXPECT_EQ(a.body, "\"Not Found\"\n");
  EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
  EXPECT_GE(took, 2900ms);
  // The gateway reports the time-out on standard output, while the late reply below is reported on
  // standard error.
  EXPECT_TRUE(gw.proc->WaitStdout("\ncoap timeout\n"));
  // A reply after the time-out reaches nobody and is reported; routing goes on.
  auto req = gw.dev.Requests().at(0);
  ASSERT_TRUE(gw.dev.Send(Answer(req, coap::Content, "late")));
  EXPECT_TRUE(gw.proc->WaitStderr("no request waits for it: Ch: 1.3.4, MessageID=1"));
}

TEST(HttpSide, ACoapRequestOnTheRouteTakesTheReplyOver) {
  Gateway gw(SilentScript);
  // Runs in the background because the HTTP request must stay open while the CoAP client asks on
  // the same route.
  auto http = vektest::Process::Start(
      {Which("curl"), "-s", "-o", "/dev/null", "-w", "%{http_code}", gw.Url("/1.3.4/temp")});
  // Makes sure the HTTP request is the earlier one; the outcome depends on the CoAP request coming
  // second.
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  UdpClient client;
  ASSERT_TRUE(
      client.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 42, "t", {"1.3.4", "temp"}))));
  ASSERT_TRUE(gw.dev.WaitRequests(2));
  auto reqs = gw.dev.Requests();
  // This answers the HTTP request, yet it goes to the UDP client, because the latest requester on
  // a route gets what arrives there.
  ASSERT_TRUE(gw.dev.Send(Answer(reqs[0], coap::Content, "for http")));
  auto got = client.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(coap::Parse(*got)->payload, "for http");
  // curl gets no reply and has to sit out the gateway's three seconds. It still exits with 0,
  // since a 404 is not an error to curl unless asked for.
  ASSERT_EQ(http.Wait(10s), 0);
  EXPECT_EQ(http.Stdout(), "404");
}

TEST(HttpSide, BoundsOnBodyAndPathValues) {
  Gateway gw(EchoScript);
  vektest::TempDir tmp;
  // 65536 bytes are accepted and 65537 are refused, so the two files sit on either side of the
  // limit.
  auto atLimit = tmp.Write("at", std::string(64 * 1024, 'b'));
  auto over = tmp.Write("over", std::string(64 * 1024 + 1, 'b'));
  auto ok = Curl({"-X", "PUT", "--data-binary", "@" + atLimit.string(), gw.Url("/1/big")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(gw.dev.Requests().back().msg->payload.size(), 64u * 1024);
  auto before = gw.dev.Requests().size();
  auto big = Curl({"-X", "PUT", "--data-binary", "@" + over.string(), gw.Url("/1/big")});
  EXPECT_EQ(big.status, 413);
  // CoAP allows at most 255 bytes in one Uri-Path value, so 256 is the first length that cannot be
  // forwarded.
  auto longValue = Curl({gw.Url("/1/" + std::string(256, 'v'))});
  EXPECT_EQ(longValue.status, 414);
  // Covers both refusals: neither the large body nor the long value reached the bus.
  EXPECT_EQ(gw.dev.Requests().size(), before);
  auto maxValue = Curl({gw.Url("/1/" + std::string(255, 'v'))});
  EXPECT_EQ(maxValue.status, 200);
  EXPECT_EQ(gw.dev.Requests().back().msg->Values(coap::UriPath), Values{std::string(255, 'v')});
}

TEST(HttpSide, VerboseLines) {
  Gateway gw(EchoScript, true);
  // %22 is decoded to a quote before the path is logged, so the path and the payload both contain
  // one.
  auto a = Curl({"-X", "PATCH", "-d", "x\"y", gw.Url("/1.3.4/temp/a%22b")});
  EXPECT_EQ(a.status, 200);
  // The quote is escaped in the path but printed plainly in the payload. PATCH has code 0, which
  // the log shows as Unknown (0x0).
  EXPECT_TRUE(gw.proc->WaitStderr(
      "HTTP request: path=[\"temp\" \"a\\\"b\"], Type=NonConfirmable, Code=Unknown (0x0), "
      "MessageID=1, Token=[], Payload=x\"y, vek.ch=1.3.4\n"));
  // An HTTP requester has no UDP address, so <nil> stands where the CoAP log line names the
  // client.
  EXPECT_TRUE(gw.proc->WaitStderr(
      "CoAP response: path=[], Type=NonConfirmable, Code=Content, MessageID=1, Token=[], "
      "Payload=0|temp/a\"b|x\"y to <nil>\n\r\n"));
}

}  // namespace
