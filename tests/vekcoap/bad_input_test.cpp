// Bad and heavy input: noise and malformed datagrams, huge HTTP paths, many requests at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/vekcoap/sim_device.hpp"

namespace {

using namespace coaptest;
using Clock = std::chrono::steady_clock;

// Feeds the gateway random and malformed datagrams, very long HTTP paths and about a thousand
// requests at once, and checks what it answers, logs and passes to the simulated device. Each test
// starts its own gateway with a device script that either echoes or stays silent. The datagram
// tests send from one client and mostly end with a probe whose answer shows that the gateway still
// works; the load tests drive parallel curl processes and match status and body to each request by
// its index.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The gateway still answers: a request on route 9 comes back from the echoing device.
void expectAlive(Gateway& gw, UdpClient& client) {
  // A failed ASSERT here leaves only this helper; the calling test goes on with its own checks.
  ASSERT_TRUE(
      client.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 4242, "ok", {"9", "alive"}))));
  // Replies to earlier datagrams may still be queued on this client, so up to 20 are read and the
  // probe's is told by its message ID.
  for (int i = 0; i < 20; ++i) {
    auto r = client.Receive(2s);
    ASSERT_TRUE(r) << "no answer";
    auto m = coap::Parse(*r);
    if (m && m->messageID == 4242) {
      EXPECT_EQ(m->payload, "1|alive|");
      return;
    }
  }
  FAIL() << "no answer to the probe";
}

TEST(BadInput, NoiseDatagrams) {
  Gateway gw(EchoScript);
  UdpClient client;
  // The fixed seed makes each run send the same noise.
  std::mt19937 rng(1500);
  // 0 and 3 bytes are shorter than the 4-byte header; 65507 is the largest UDP payload over IPv4
  // (65535 less 20 and 8 bytes of headers).
  for (std::size_t size : {0u, 3u, 1500u, 65507u}) {
    std::string noise(size, '\0');
    for (auto& c : noise) c = char(rng());
    ASSERT_TRUE(client.SendTo(gw.cport, noise)) << size;
  }
  EXPECT_TRUE(gw.proc->WaitStderr("Error parsing message shorter than its 4-byte header"));
  expectAlive(gw, client);
  for (const auto& r : gw.dev.Requests()) EXPECT_LE(r.rec.Payload.size(), 1500u);
}

TEST(BadInput, DatagramsAreCutAt1500Bytes) {
  Gateway gw(SilentScript);
  UdpClient client;
  const std::string payload(1600, 'p');
  ASSERT_TRUE(
      client.SendTo(gw.cport, Wire(Msg(coap::NonConfirmable, coap::PUT, 1, "", {"1"}, payload))));
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  auto m = gw.dev.Requests()[0].msg;
  ASSERT_TRUE(m);
  // The datagram sent has 4 + 2 + 1 + 1600 = 1607 bytes; the cut at 1500 takes the last 107,
  // leaving 1493 of payload.
  EXPECT_EQ(m->payload, std::string(1500 - 4 - 2 - 1, 'p'));  // header, Uri-Path "1", marker
}

TEST(BadInput, MalformedMessagesAreReportedAndDropped) {
  Gateway gw(EchoScript);
  UdpClient client;
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Lengths are given because the bytes contain zeros, and literals are split where a following
  // letter would be read as another hex digit. In the first case B4 announces an option of 4 bytes
  // and only "te" follows; in E0 FF FF the option delta is 65535 + 269 = 65804.
  std::vector<Case> cases = {
      {std::string("\x40\x01\x00\x01\xB4te", 7), "option runs past the end of the message"},
      {std::string("\x40\x01\x00\x01\xB1"
                   "a\x03"
                   "b",
                   8),
       "option runs past the end of the message"},
      {std::string("\x40\x01\x00\x01\xD0", 5), "option runs past the end of the message"},
      {std::string("\x40\x01\x00\x01\xE0\x01", 6), "option runs past the end of the message"},
      {std::string("\x40\x01\x00\x01\xE0\xFF\xFF", 7), "option number above 65535"},
      {std::string("\x40\x01\x00\x01\xBF"
                   "abc",
                   8),
       "option delta or length 15 outside the payload marker"},
      {std::string("\x40\x01\x00\x01\xF1"
                   "a",
                   6),
       "option delta or length 15 outside the payload marker"},
      {std::string("\x40\x01\x00\x01\xB1"
                   "a\xFF",
                   7),
       "payload marker without payload"},
      {std::string("\x80\x01\x00\x01", 4), "CoAP version is not 1"},
      {std::string("\x44\x01\x00\x01\x01\x02", 6), "token runs past the end of the message"},
  };
  // Fifteen token bytes are enough for each length claimed, so the length itself is the sole thing
  // wrong. These seven bring the cases to 17.
  for (int tkl = 9; tkl <= 15; ++tkl)
    cases.push_back(
        {std::string(1, char(0x40 | tkl)) + std::string("\x01\x00\x01", 3) + std::string(15, 't'),
         "token length above 8"});
  for (const auto& c : cases) ASSERT_TRUE(client.SendTo(gw.cport, c.bytes));
  // The probe goes out after the bad datagrams, so the bus and the log are examined once it has
  // been answered.
  expectAlive(gw, client);
  EXPECT_EQ(gw.dev.Requests().size(), 1u);  // only the probe reached the bus
  std::string err = gw.proc->Stderr();
  EXPECT_EQ(count(err, "Error parsing "), cases.size());
  for (const auto& c : cases)
    EXPECT_NE(err.find("Error parsing " + c.error), std::string::npos) << c.error;
}

TEST(BadInput, HttpPathWith10000Segments) {
  Gateway gw(EchoScript);
  std::string empties = "/1.3.4" + std::string(9999, '/');
  auto a = Curl({"--path-as-is", gw.Url(empties)});
  EXPECT_EQ(a.status, 200);
  auto m = gw.dev.Requests().back().msg;
  ASSERT_TRUE(m);
  // Every slash after "/1.3.4" opens an empty segment, and each must arrive as an option of its
  // own.
  EXPECT_EQ(m->Values(coap::UriPath), std::vector<std::string>(9999, ""));

  auto slashes = Curl({"--path-as-is", gw.Url(std::string(10000, '/'))});
  EXPECT_EQ(slashes.status, 200);
  EXPECT_EQ(gw.dev.Requests().back().rec.Ch, "0");
  EXPECT_TRUE(gw.dev.Requests().back().msg->Values(coap::UriPath).empty());

  // This path has 6 + 9999 * 2 = 20004 characters, against 10005 for the first one, which was
  // accepted.
  std::string named = "/1.3.4";
  for (int i = 0; i < 9999; ++i) named += "/s";
  auto tooLong = Curl({gw.Url(named)});
  EXPECT_EQ(tooLong.status, 431);  // past the server's bound on the request head
  // A normal request afterwards shows that the refusal did not harm the server.
  auto after = Curl({gw.Url("/1.3.4/x")});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "1|x|");
}

// Runs n GET requests at once (several curl processes, each with many transfers in parallel);
// returns status and body per request index.
std::vector<std::pair<int, std::string>> concurrentGets(const Gateway& gw, int n,
                                                        Clock::duration& took) {
  vektest::TempDir out;
  constexpr int perCurl = 250;
  auto start = Clock::now();
  std::vector<vektest::Process> curls;
  // For 999 requests this starts three processes with 250 transfers and one with 249. All are
  // started before any is waited for, so they overlap.
  for (int first = 0; first < n; first += perCurl) {
    std::vector<std::string> argv = {Which("curl"),
                                     "-s",
                                     "--max-time",
                                     "30",
                                     "--parallel",
                                     "--parallel-immediate",
                                     "--parallel-max",
                                     std::to_string(perCurl),
                                     "-w",
                                     "%{http_code} %{url_effective}\n"};
    for (int i = first; i < std::min(n, first + perCurl); ++i) {
      // Bodies go to files named by index, which leaves standard output to the "code url" lines
      // read below.
      argv.push_back("-o");
      argv.push_back((out.path() / std::to_string(i)).string());
      argv.push_back(gw.Url("/1.3.4/r" + std::to_string(i)));
    }
    curls.push_back(vektest::Process::Start(argv));
  }
  std::map<std::string, int> codes;
  for (auto& c : curls) {
    // The limit exceeds curl's own 30 s per transfer, so curl normally ends first and reports the
    // failure in its status.
    EXPECT_EQ(c.Wait(60s), 0);
    std::istringstream lines(c.Stdout());
    int code;
    std::string url;
    while (lines >> code >> url) codes[url] = code;
  }
  took = Clock::now() - start;
  std::vector<std::pair<int, std::string>> result;
  for (int i = 0; i < n; ++i) {
    std::ifstream f(out.path() / std::to_string(i), std::ios::binary);
    std::stringstream body;
    body << f.rdbuf();
    // The effective URL must equal gw.Url() character for character; a request without a line gets
    // code 0.
    result.emplace_back(codes[gw.Url("/1.3.4/r" + std::to_string(i))], body.str());
  }
  return result;
}

TEST(BadInput, ThousandConcurrentRequestsToASilentDevice) {
  Gateway gw(SilentScript);
  Clock::duration took{};
  auto answers = concurrentGets(gw, 1000, took);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(answers[i].first, 404) << i;
    EXPECT_EQ(answers[i].second, "\"Not Found\"\n") << i;
  }
  // The lower bound shows that the gateway waited for the device before giving up, and did not
  // refuse at once.
  EXPECT_GE(took, 2900ms);
  ASSERT_TRUE(gw.dev.WaitRequests(1000));
  // The set merges repeats, so 1000 entries mean that every request reached the device.
  std::set<std::string> paths;
  for (const auto& r : gw.dev.Requests()) paths.insert(r.msg->Values(coap::UriPath).at(0));
  EXPECT_EQ(paths.size(), 1000u);
  // Neighbouring log lines share a newline; count() moves on by one character after a match, so it
  // still finds both.
  EXPECT_EQ(count(gw.proc->Stdout(), "\ncoap timeout\n"), 1000u);
}

TEST(BadInput, ConcurrentRequestsGetTheirOwnReplies) {
  // As many requests as there are Message IDs, so that no two share a reply queue.
  Gateway gw(EchoScript);
  Clock::duration took{};
  auto answers = concurrentGets(gw, 999, took);
  for (int i = 0; i < 999; ++i) {
    EXPECT_EQ(answers[i].first, 200) << i;
    // The body carries the request's own index, so a reply handed to the wrong request is noticed.
    EXPECT_EQ(answers[i].second, "1|r" + std::to_string(i) + "|") << i;
  }
}

}  // namespace
