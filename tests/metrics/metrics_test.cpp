// Black-box tests of the metrics listener of the three gateways: scraped with curl, checked with
// promtool, and scraped by a real Prometheus server that the tests query over its HTTP API.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/support/vektest.hpp"
#include "tests/vekmqtt/mosquitto.hpp"
#include "vek/codec.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vektest::Millis;
using vektest::Process;

// Runs the gateways as separate processes and compares their metrics text and health answers with
// traffic whose amount is known or has a lower bound. Counters trail the traffic that moves them,
// so ScrapeUntil repeats Get until one chosen sample is far enough, and further samples are then
// read from that same text with Sample. Scraper is shared by the tests that also ask Prometheus:
// it fixes the metrics ports before a gateway runs, so a test starts it first and hands the
// gateway its address. Killing the simulated bus or stopping the broker then shows how health and
// exit status follow.
struct Answer {
  int status = 0;  // 0: no answer (nothing listens)
  std::string body;
};

// One GET with curl, bounded.
Answer Get(std::uint16_t port, std::string_view path) {
  // The status goes on a line of its own behind the body. curl prints 000 when it gets no
  // response, which becomes status 0.
  auto r = vektest::Run({"/usr/bin/curl", "-s", "--max-time", "5", "-w", "\n%{http_code}",
                         fmt::format("http://127.0.0.1:{}{}", port, path)},
                        10s);
  Answer a;
  // Splitting at the last newline keeps the body's own one: from "ok\n\n200" come the body "ok\n"
  // and the status 200.
  const auto nl = r.out.rfind('\n');
  // No newline means that curl did not get as far as its -w text; the default status 0 then stands
  // for no answer.
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

// promtool's verdict on an exposition: empty when it finds nothing wrong.
std::string Promtool(const std::string& text) {
  // The exposition is handed over on stdin, so no file is needed.
  vektest::ProcessOptions o;
  o.stdinText = text;
  auto r = vektest::Run({"/usr/bin/promtool", "check", "metrics"}, 30s, o);
  // promtool also exits non-zero for style remarks, for example on a metric's name or help text,
  // so those fail a test as well.
  if (r.status == 0) return {};
  return fmt::format("promtool status {}: {}{}", r.status, r.out, r.err);
}

// The value of the one sample `series` (name and labels exactly as exposed), absent when missing.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  // The space ends the name or label set, so vek_link_up does not match the start of
  // vek_link_up{...}.
  const std::string key = series + " ";
  for (std::size_t p = 0; (p = text.find(key, p)) != std::string::npos; p += key.size()) {
    // A sample starts its line. Without this test "# TYPE vekweb_websocket_clients gauge" would
    // match in mid-line and stod would be given the word gauge.
    if (p != 0 && text[p - 1] != '\n') continue;
    // The substring runs to the end of the text, but stod stops at the newline after the number.
    return std::stod(text.substr(p + key.size()));
  }
  return std::nullopt;
}

// Scrapes until `series` satisfies `ok` (bounded); the last scrape.
template <class Ok>
std::string ScrapeUntil(std::uint16_t port, const std::string& series, Ok ok,
                        Millis timeout = 10s) {
  // Reaching the deadline is not reported here: the caller gets the last text and its own
  // expectations fail on it, with the values in view.
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string last;
  // The loop scrapes at least once, whatever the timeout. A series that is absent counts as not
  // ready yet, and ok is not called for it.
  do {
    last = Get(port, "/metrics").body;
    if (auto v = Sample(last, series); v && ok(*v)) return last;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return last;
}

// A simulated bus on a free port, with its default devices (readings every second, a CoAP
// device on 1.3.4).
struct Sim {
  Sim() : port(vektest::FreeTcpPort()) {
    proc =
        Process::Start({vektest::Program("veksim"), "--listen", fmt::format("127.0.0.1:{}", port)});
    // GoogleTest's fatal assertions cannot be used in a constructor. The exception is reported as
    // a failure of the running test, with the simulator's output as its text.
    if (!proc->WaitStdout("listening on"))
      throw std::runtime_error(proc->Stdout() + proc->Stderr());
  }
  std::uint16_t port;
  std::optional<Process> proc;
};

// Metrics ports of the three gateways, chosen once per process, and the Prometheus server that
// scrapes them every second (started on first use, stopped with the process).
struct Scraper {
  // The values index both jobs and ports, and Start loops over three of them, so a new job has to
  // be added in all of these places in the same order.
  enum Job { vekweb, vekcoap, vekmqtt };
  static constexpr const char* jobs[] = {"vekweb", "vekcoap", "vekmqtt"};

  // The static is built on first use and lives until the process exits, so later tests find the
  // same ports and the same server.
  static Scraper& Get() {
    static Scraper s;
    return s;
  }
  std::uint16_t Port(Job j) const { return ports[j]; }
  std::string Address(Job j) const { return fmt::format("127.0.0.1:{}", ports[j]); }

  // Starts Prometheus if it does not run yet; false (with its output in `why`) when it fails.
  bool Start(std::string& why) {
    // Makes repeated calls cheap. If the server has ended in the meantime, a new one is started
    // with the same targets and a new web port.
    if (prom && prom->Running()) return true;
    // The one-second interval keeps the waits in QueryAbove short. Targets may be listed before a
    // gateway listens on them; Prometheus then records their scrapes as failed and keeps trying.
    std::string config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
    for (int j = 0; j < 3; ++j)
      config += fmt::format("  - job_name: {}\n    static_configs:\n      - targets: ['{}']\n",
                            jobs[j], Address(Job(j)));
    auto file = dir.Write("prometheus.yml", config);
    webPort = vektest::FreeTcpPort();
    prom = Process::Start({"/usr/bin/prometheus", "--config.file=" + file.string(),
                           "--storage.tsdb.path=" + (dir.path() / "data").string(),
                           fmt::format("--web.listen-address=127.0.0.1:{}", webPort),
                           "--log.level=warn"});
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Checking Running() as well ends the wait at once when the server exits, for instance over
    // its configuration, instead of using up the 30 s.
    while (std::chrono::steady_clock::now() < end && prom->Running()) {
      // The :: is needed because inside this struct the name Get means the static member.
      if (::Get(webPort, "/-/ready").status == 200) return true;
      std::this_thread::sleep_for(200ms);
    }
    why = "prometheus not ready: " + prom->Stdout() + prom->Stderr();
    return false;
  }

  // The value of an instant query's first result, absent when it has none.
  std::optional<double> Query(const std::string& promql) {
    // -G moves the encoded data into the URL of a GET request. The encoding matters because PromQL
    // contains braces, quotes and equals signs.
    auto r = vektest::Run({"/usr/bin/curl", "-s", "--max-time", "5", "-G",
                           fmt::format("http://127.0.0.1:{}/api/v1/query", webPort),
                           "--data-urlencode", "query=" + promql},
                          10s);
    // With exceptions turned off, empty or broken output gives a discarded value, which the next
    // line turns into an absent result.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
    // Indexing a key that is not there yields null on this non-const value, so the is_array test
    // below also covers an answer without data.
    const auto& result = j["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    // Prometheus gives a sample as a pair of time and value with the value in quotes: [t, "3"]
    // gives 3.
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  // Queries until the value is above `floor`, for as long as Prometheus needs to scrape twice.
  std::optional<double> QueryAbove(const std::string& promql, double floor, Millis timeout = 30s) {
    // The comparison is strict, so for whole counts a floor of 1 waits for at least 2. On timeout
    // the last reading comes back, possibly absent, which callers turn into 0 with value_or.
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::optional<double> v;
    do {
      v = Query(promql);
      if (v && *v > floor) return v;
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < end);
    return v;
  }

  // Chosen when the object is built, because the addresses are written into the configuration
  // before a gateway exists. A gateway has to listen on the entry of its own job, or Prometheus
  // will not find it.
  std::array<std::uint16_t, 3> ports{vektest::FreeTcpPort(), vektest::FreeTcpPort(),
                                     vektest::FreeTcpPort()};
  // Declared before prom and so destroyed after it: the data directory outlasts the server's
  // handle.
  vektest::TempDir dir;
  std::uint16_t webPort = 0;
  std::optional<Process> prom;
};

// Families every gateway exposes for its link.
const char* const linkFamilies[] = {
    "# TYPE vek_link_frames_total counter\n",         "# TYPE vek_link_bytes_total counter\n",
    "# TYPE vek_link_invalid_frames_total counter\n", "# TYPE vek_link_queue_depth gauge\n",
    "# TYPE vek_link_queue_capacity gauge\n",         "# TYPE vek_link_up gauge\n"};

// The family strings end in a newline, so the metric's type has to match as a whole word. The
// checks are not fatal, and a failure still lets the caller's sample checks run.
void ExpectValid(const std::string& text) {
  EXPECT_EQ(Promtool(text), "") << text;
  for (const char* f : linkFamilies) EXPECT_THAT(text, HasSubstr(f));
}

// The caller owns cfg, which serves as both site and configuration directory, and must keep it for
// as long as the gateway runs. The web port is not returned, so this suits tests that ask the
// metrics port alone.
Process StartVekweb(std::uint16_t busPort, const std::string& metrics, vektest::TempDir& cfg) {
  return Process::Start({vektest::Program("vekweb"), "tcp", "--turl", "127.0.0.1", "--tport",
                         std::to_string(busPort), "--hport", std::to_string(vektest::FreeTcpPort()),
                         "--www", cfg.path().string(), "--cfgpath", cfg.path().string(),
                         "--metrics", metrics});
}

TEST(VekwebMetrics, ScrapedLiveThenGoneWithTheLink) {
  auto& scraper = Scraper::Get();
  std::string why;
  ASSERT_TRUE(scraper.Start(why)) << why;
  Sim sim;
  vektest::TempDir cfg;
  Process gw = StartVekweb(sim.port, scraper.Address(Scraper::vekweb), cfg);
  ASSERT_TRUE(gw.WaitStderr("metrics on http://")) << gw.Stdout() << gw.Stderr();

  // The gateway labels its link samples with the bus address, so the series names depend on the
  // port picked for this run.
  const std::string link = fmt::format("link=\"tcp://127.0.0.1:{}\"", sim.port);
  const std::string text = ScrapeUntil(scraper.Port(Scraper::vekweb),
                                       "vek_link_frames_total{" + link + ",direction=\"in\"}",
                                       [](double v) { return v > 0; });
  ExpectValid(text);
  EXPECT_EQ(Sample(text, "vek_link_up{" + link + "}"), 1);
  EXPECT_EQ(Sample(text, "vek_link_queue_capacity{" + link + ",queue=\"read\"}"), 10);
  // Comparing an optional with 0 also demands that the sample is there: an absent one equals no
  // number. The zero checks thus show that the series is exposed before anything has happened to
  // it.
  EXPECT_EQ(Sample(text, "vekweb_websocket_clients"), 0);
  EXPECT_EQ(Sample(text, "vekweb_slow_clients_dropped_total"), 0);
  EXPECT_GT(Sample(text, "vek_link_bytes_total{" + link + ",direction=\"in\"}").value_or(0), 0);

  auto health = Get(scraper.Port(Scraper::vekweb), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  // Prometheus sees the counter move.
  EXPECT_GT(
      scraper.QueryAbove("vek_link_frames_total{job=\"vekweb\",direction=\"in\"}", 0).value_or(0),
      0);
  // Prometheus itself sets up to 1 for a target whose last scrape succeeded.
  EXPECT_EQ(scraper.Query("up{job=\"vekweb\"}"), 1);

  // The link ends the gateway, as without metrics: nothing answers any more.
  sim.proc->Signal(SIGKILL);
  // Losing the bus ends vekweb with status 1; the metrics listener goes with the process, hence
  // status 0 from Get below.
  EXPECT_EQ(gw.Wait(10s), 1);
  EXPECT_EQ(Get(scraper.Port(Scraper::vekweb), "/healthz").status, 0);
}

// Exact counts against a bus peer played by the test: good frames, each kind of bad one, and the
// web server's answers by status.
TEST(VekwebMetrics, CountsFramesInvalidFramesAndAnswers) {
  auto bus = vektest::BusPeer::Listen();
  vektest::TempDir cfg;
  cfg.Write("index.html", "<p>hi</p>");
  // A metrics port of its own, outside Scraper: no Prometheus is needed for exact counts.
  const std::uint16_t mport = vektest::FreeTcpPort(), hport = vektest::FreeTcpPort();
  Process gw = Process::Start({vektest::Program("vekweb"), "tcp", "--turl", "127.0.0.1", "--tport",
                               std::to_string(bus.port()), "--hport", std::to_string(hport),
                               "--www", cfg.path().string(), "--cfgpath", cfg.path().string(),
                               "--metrics", fmt::format("127.0.0.1:{}", mport)});
  // The gateway dials the bus, so accepting comes after starting it and before the first SendRaw.
  ASSERT_TRUE(bus.Accept());
  ASSERT_TRUE(gw.WaitStderr("metrics on http://")) << gw.Stdout() << gw.Stderr();

  // Adds up what is sent, bad frames included, because the link's byte counter is expected to
  // cover them too.
  std::size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    auto f = vek::Frame(vektest::Rec("1.2", "text", "hello " + std::to_string(i)),
                        vek::LabelTable::Full());
    bytes += f.size();
    ASSERT_TRUE(bus.SendRaw(f));
  }
  auto crc = vek::Frame(vektest::Rec("1.2", "text", "bad crc"), vek::LabelTable::Full());
  crc[5] ^= 0x01;  // a payload byte: the frame stays valid COBS, the checksum does not match
  // The length is given because the literal contains a zero byte. In COBS the 2 announces one data
  // byte, the 5, and the zero ends the frame.
  const std::string shortFrame("\x02\x05\x00", 3);  // a packet of one byte
  // 1100 * 1024 is 1,126,400 bytes, above the 1,048,576 of 1 MiB. The zero at the end closes the
  // frame.
  const std::string tooLong = std::string(1100 * 1024, 'x') + std::string(1, '\0');  // > 1 MiB
  ASSERT_TRUE(bus.SendRaw(crc));
  ASSERT_TRUE(bus.SendRaw(shortFrame));
  ASSERT_TRUE(bus.SendRaw(tooLong));
  bytes += crc.size() + shortFrame.size() + tooLong.size();

  // One answer with 200 and two with 404, so that a mix-up of the two counters would show.
  EXPECT_EQ(Get(hport, "/").status, 200);
  EXPECT_EQ(Get(hport, "/missing").status, 404);
  EXPECT_EQ(Get(hport, "/missing").status, 404);

  const std::string link = fmt::format("link=\"tcp://127.0.0.1:{}\"", bus.port());
  // Waits for bytes and not for frames: the good frames come first, so their count could reach 3
  // while bad ones are still on the way. The byte total is reached once the whole input has been
  // read.
  const std::string text = ScrapeUntil(mport, "vek_link_bytes_total{" + link + ",direction=\"in\"}",
                                       [&](double v) { return v >= static_cast<double>(bytes); });
  ExpectValid(text);
  // Six frames were sent, but just the three good ones count here; the others appear once each
  // under their reason.
  EXPECT_EQ(Sample(text, "vek_link_frames_total{" + link + ",direction=\"in\"}"), 3);
  EXPECT_EQ(Sample(text, "vek_link_bytes_total{" + link + ",direction=\"in\"}"), bytes);
  EXPECT_EQ(Sample(text, "vek_link_invalid_frames_total{" + link + ",reason=\"crc\"}"), 1);
  EXPECT_EQ(Sample(text, "vek_link_invalid_frames_total{" + link + ",reason=\"short\"}"), 1);
  EXPECT_EQ(Sample(text, "vek_link_invalid_frames_total{" + link + ",reason=\"too_long\"}"), 1);
  EXPECT_EQ(Sample(text, "vek_link_frames_total{" + link + ",direction=\"out\"}"), 0);
  // Still 1 although the scrapes were answered too: requests to the metrics port are not part of
  // the web server's count.
  EXPECT_EQ(Sample(text, "vekweb_http_answers_total{status=\"200\"}"), 1);
  EXPECT_EQ(Sample(text, "vekweb_http_answers_total{status=\"404\"}"), 2);
}

TEST(VekcoapMetrics, RequestsRepliesAndHealth) {
  auto& scraper = Scraper::Get();
  std::string why;
  ASSERT_TRUE(scraper.Start(why)) << why;
  Sim sim;
  vektest::TempDir cfg;
  const std::uint16_t hport = vektest::FreeTcpPort(), cport = vektest::FreeUdpPort();
  Process gw = Process::Start({vektest::Program("vekcoap"), "--turl", "127.0.0.1", "--tport",
                               std::to_string(sim.port), "--hport", std::to_string(hport),
                               "--cport", std::to_string(cport), "--cfgpath", cfg.path().string(),
                               "--metrics", scraper.Address(Scraper::vekcoap)});
  // Two separate conditions: the first is for the connection to be up, the second for the metrics
  // port to answer.
  ASSERT_TRUE(gw.WaitStderr("established")) << gw.Stdout() << gw.Stderr();
  ASSERT_TRUE(gw.WaitStderr("metrics on http://")) << gw.Stdout() << gw.Stderr();
  const std::uint16_t mport = scraper.Port(Scraper::vekcoap);

  // Get returns after the whole exchange, so both HTTP requests are finished before the CoAP one
  // begins.
  EXPECT_EQ(Get(hport, "/1.3.4/temp").status, 200);
  EXPECT_EQ(Get(hport, "/1.3.4/temp").status, 200);
  // -B 5 makes the client give up after 5 s, well inside the 15 s of Run.
  auto coap = vektest::Run({"/usr/bin/coap-client-notls", "-B", "5", "-m", "get",
                            fmt::format("coap://127.0.0.1:{}/1.3.4/temp", cport)},
                           15s);
  EXPECT_EQ(coap.status, 0) << coap.out << coap.err;

  // The CoAP reply is the last of the three, so waiting for its counter leaves the HTTP counters
  // settled in the same text.
  const std::string text = ScrapeUntil(mport, "vekcoap_replies_total{to=\"coap\",code=\"2.05\"}",
                                       [](double v) { return v >= 1; });
  ExpectValid(text);
  EXPECT_EQ(Sample(text, "vekcoap_requests_total{front=\"http\",method=\"GET\"}"), 2);
  EXPECT_EQ(Sample(text, "vekcoap_requests_total{front=\"coap\",method=\"GET\"}"), 1);
  EXPECT_EQ(Sample(text, "vekcoap_requests_total{front=\"http\",method=\"PUT\"}"), 0);
  EXPECT_EQ(Sample(text, "vekcoap_replies_total{to=\"http\",code=\"2.05\"}"), 2);
  EXPECT_EQ(Sample(text, "vekcoap_replies_total{to=\"coap\",code=\"2.05\"}"), 1);
  EXPECT_EQ(Sample(text, "vekcoap_http_answers_total{status=\"200\"}"), 2);
  EXPECT_EQ(Sample(text, "vekcoap_timeouts_total"), 0);
  EXPECT_EQ(Sample(text, "vekcoap_requesters"), 1);
  EXPECT_EQ(Sample(text, "vekcoap_requesters_capacity"), 16384);
  const std::string link = fmt::format("link=\"tcp://127.0.0.1:{}\"", sim.port);
  // Two HTTP requests and one CoAP request make three frames to the bus, one for each.
  EXPECT_EQ(Sample(text, "vek_link_frames_total{" + link + ",direction=\"out\"}"), 3);
  EXPECT_EQ(Sample(text, "vek_link_up{" + link + "}"), 1);

  auto health = Get(mport, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  // Above 1 means at least 2 here. The sum joins the separate series of the methods, of which GET
  // alone is above 0.
  EXPECT_GE(scraper.QueryAbove("sum(vekcoap_requests_total{job=\"vekcoap\",front=\"http\"})", 1)
                .value_or(0),
            2);

  sim.proc->Signal(SIGKILL);
  EXPECT_EQ(gw.Wait(10s), 1);
  EXPECT_EQ(Get(mport, "/healthz").status, 0);
}

TEST(VekmqttMetrics, PublicationsAndTheBrokerGoingAway) {
  auto& scraper = Scraper::Get();
  std::string why;
  ASSERT_TRUE(scraper.Start(why)) << why;
  vekmqtt_test::Broker broker;
  Sim sim;
  Process gw =
      vekmqtt_test::StartGateway("client", broker,
                                 {"--turl", "127.0.0.1", "--tport", std::to_string(sim.port),
                                  "--metrics", scraper.Address(Scraper::vekmqtt)});
  ASSERT_TRUE(gw.WaitStdout("Subscribe topic")) << gw.Stdout() << gw.Stderr();
  const std::uint16_t mport = scraper.Port(Scraper::vekmqtt);

  // Nothing is published by the test yet; the simulator's periodic readings drive this counter to
  // 2.
  std::string text =
      ScrapeUntil(mport, "vekmqtt_publications_completed_total", [](double v) { return v >= 2; });
  ExpectValid(text);
  EXPECT_GE(Sample(text, "vekmqtt_publications_total").value_or(0), 2);
  EXPECT_EQ(Sample(text, "vekmqtt_broker_connected"), 1);
  EXPECT_EQ(Sample(text, "vekmqtt_reconnects_total"), 0);
  EXPECT_EQ(Sample(text, "vekmqtt_links_open"), 1);
  const std::string link = fmt::format("link=\"tcp://127.0.0.1:{}\"", sim.port);
  EXPECT_EQ(Sample(text, "vek_link_up{" + link + "}"), 1);
  EXPECT_GE(Sample(text, "vek_link_frames_total{" + link + ",direction=\"in\"}").value_or(0), 2);
  EXPECT_EQ(Get(mport, "/healthz").body, "{\"status\":\"ok\"}\n");

  // A message from the broker reaches the bus: received and written to the link. (The
  // subscription may still be on its way: publish again until one arrives.)
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(vekmqtt_test::Publish(broker, "kivo/t/text/2", "hello"));
    text = ScrapeUntil(
        mport, "vekmqtt_messages_received_total", [](double v) { return v >= 1; }, 500ms);
    if (Sample(text, "vekmqtt_messages_received_total").value_or(0) >= 1) break;
  }
  // Several rounds may have been needed, so the number received is read and not assumed to be 1;
  // the link's outgoing frames are compared with it.
  const double received = Sample(text, "vekmqtt_messages_received_total").value_or(0);
  EXPECT_GE(received, 1);
  // Receiving a message and writing it to the bus are counted at different moments, so wait for
  // the second to catch up before asking for equality.
  text = ScrapeUntil(mport, "vek_link_frames_total{" + link + ",direction=\"out\"}",
                     [&](double v) { return v >= received; });
  EXPECT_EQ(Sample(text, "vek_link_frames_total{" + link + ",direction=\"out\"}"), received);

  EXPECT_GT(
      scraper.QueryAbove("vekmqtt_publications_completed_total{job=\"vekmqtt\"}", 0).value_or(0),
      0);

  broker.Stop();
  // The loss is noticed with some delay, so health is polled for 100 rounds of 100 ms plus the
  // requests' own time. The gateway keeps running meanwhile, and its answer names the part that is
  // down.
  auto down = Get(mport, "/healthz");
  for (int i = 0; i < 100 && down.status != 503; ++i) {
    std::this_thread::sleep_for(100ms);
    down = Get(mport, "/healthz");
  }
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"status\":\"down\",\"down\":[\"broker\"]}\n");
  EXPECT_EQ(Sample(Get(mport, "/metrics").body, "vekmqtt_broker_connected"), 0);

  broker.Start();
  // The counter was 0 after the first connection, so it counts returns alone: one outage gives
  // exactly 1.
  text = ScrapeUntil(
      mport, "vekmqtt_reconnects_total", [](double v) { return v >= 1; }, 20s);
  EXPECT_EQ(Sample(text, "vekmqtt_reconnects_total"), 1);
  EXPECT_EQ(Sample(text, "vekmqtt_broker_connected"), 1);
  EXPECT_EQ(Get(mport, "/healthz").status, 200);

  // The bus link goes: down until the gateway has ended.
  sim.proc->Signal(SIGKILL);
  // Unlike vekweb and vekcoap, which end with 1 when the bus goes, this gateway is expected to end
  // with 0.
  EXPECT_EQ(gw.Wait(20s), 0);
}

}  // namespace
