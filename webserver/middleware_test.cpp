// Tests of fault recovery, the request log line and CORS.
#include "webserver/middleware.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "webserver/test_util.hpp"

namespace web {
namespace {

using namespace std::chrono;

// Checks the text helpers against fixed values, then runs the layers over test requests and looks
// at the answers and the captured standard output. WithZone sets the process's time zone where the
// expected text depends on it. Chain strings layers and a router together as a server would. The
// last test steers a handler through two globals, endsAt and kept, to end a taken-over connection
// before or after its request is done, or to fault.
TEST(HumanDuration, UnitByMagnitudeAndNoTrailingZeros) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {123456, "123.456µs"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'000'000'001, "2.000000001s"},
      {61'500'000'000, "1m1.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1500, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

// The time zone is state of the whole process, so TearDown puts the old TZ back, or removes it if
// there was none, and calls tzset again; otherwise later tests would run in the zone set here.
class WithZone : public ::testing::Test {
 protected:
  void Use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Read while the fixture is built, before a test body can call Use; nullopt keeps an unset TZ
  // apart from an empty one.
  std::optional<std::string> old_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(WithZone, Rfc3339NanoDropsTrailingZerosAndShowsTheOffset) {
  const auto t = system_clock::time_point(seconds(1593943872));  // 2020-07-05 10:11:12 UTC
  Use("UTC0");
  EXPECT_EQ(Rfc3339Nano(t), "2020-07-05T10:11:12Z");
  EXPECT_EQ(Rfc3339Nano(t + nanoseconds(120'000'000)), "2020-07-05T10:11:12.12Z");
  EXPECT_EQ(Rfc3339Nano(t + nanoseconds(1)), "2020-07-05T10:11:12.000000001Z");
  // The sign in a POSIX TZ counts westwards, so CET-1 is one hour east of UTC; in July summer time
  // adds another, hence +02:00.
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Rfc3339Nano(t), "2020-07-05T12:11:12+02:00");
  // Three and a half hours west, an offset with minutes and a minus sign: 10:11:12 UTC becomes
  // 06:41:12.
  Use("<-0330>3:30");
  EXPECT_EQ(Rfc3339Nano(t), "2020-07-05T06:41:12-03:30");
}

TEST_F(WithZone, RequestLogLineHasItsKeysInOrder) {
  Use("UTC0");
  Request req = test::MakeRequest(
      http::verb::get, "/a?b=1",
      {{"User-Agent", "curl/8"}, {"X-Request-ID", "r1"}, {"Content-Length", "5"}});
  beast::flat_buffer buf;
  // A null stream will do, as nothing is read from or written to a connection here.
  Context ctx(req, {asio::ip::make_address("10.0.0.7"), 5555}, static_cast<PlainStream*>(nullptr),
              buf);
  ctx.Text(http::status::ok, "text/plain", "hello");
  // Set by hand because the RequestLog layer, which otherwise does it, is not run.
  ctx.SetBytesOut(5);
  auto line =
      RequestLogLine(ctx, system_clock::time_point(seconds(1593943872)), nanoseconds(1500), false);
  EXPECT_EQ(
      line,
      "{\"time\":\"2020-07-05T10:11:12Z\",\"id\":\"r1\",\"remote_ip\":\"10.0.0.7\","
      "\"host\":\"localhost\",\"method\":\"GET\",\"uri\":\"/a?b=1\",\"user_agent\":\"curl/8\","
      "\"status\":200,\"error\":\"\",\"latency\":1500,\"latency_human\":\"1.5µs\","
      "\"bytes_in\":5,\"bytes_out\":5}\n");
  auto coloured = RequestLogLine(ctx, system_clock::now(), nanoseconds(1), true);
  // Only the digits of the status stand between the colour codes, 32 being the one for statuses
  // below 300.
  EXPECT_NE(coloured.find("\"status\":\x1b[32m200\x1b[0m,"), std::string::npos);
}

TEST(RequestLog, RemoteIpAndIdSources) {
  // In rising order of precedence: the peer's address with no header, then X-Real-IP, then the
  // first entry of X-Forwarded-For, which wins when both are there.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  } cases[] = {
      {{}, "10.0.0.7"},
      {{{"X-Real-IP", "1.2.3.4"}}, "1.2.3.4"},
      {{{"X-Forwarded-For", "5.6.7.8, 1.1.1.1"}, {"X-Real-IP", "1.2.3.4"}}, "5.6.7.8"},
  };
  for (const auto& c : cases) {
    Request req = test::MakeRequest(http::verb::get, "/");
    for (const auto& [k, v] : c.headers) req.set(k, v);
    beast::flat_buffer buf;
    Context ctx(req, {asio::ip::make_address("10.0.0.7"), 1}, static_cast<PlainStream*>(nullptr),
                buf);
    auto line = RequestLogLine(ctx, system_clock::now(), nanoseconds(1), false);
    EXPECT_NE(line.find("\"remote_ip\":\"" + c.ip + "\""), std::string::npos) << line;
  }
  // The id falls back to the answer's header; values with quotes stay one JSON line.
  Request req = test::MakeRequest(http::verb::get, "/\"x", {{"User-Agent", "a\"b\\c"}});
  beast::flat_buffer buf;
  Context ctx(req, {}, static_cast<PlainStream*>(nullptr), buf);
  Response res{http::status::ok, 11};
  res.set("X-Request-ID", "from-answer");
  // The request has no X-Request-ID, so the line has to take the id from this answer.
  ctx.Reply(std::move(res));
  auto line = RequestLogLine(ctx, system_clock::now(), nanoseconds(1), false);
  EXPECT_NE(line.find("\"id\":\"from-answer\""), std::string::npos);
  EXPECT_NE(line.find("\"uri\":\"/\\\"x\""), std::string::npos);
  EXPECT_NE(line.find("\"user_agent\":\"a\\\"b\\\\c\""), std::string::npos);
}

asio::awaitable<void> okHandler(Context& ctx) {
  ctx.Text(http::status::ok, "text/plain", "ok");
  co_return;
}
asio::awaitable<void> faultyHandler(Context&) {
  throw std::out_of_range("index out of range [2] with length 2");
  // Not reached, but it makes the function a coroutine, so the exception comes out where the
  // handler is awaited, as with a real handler.
  co_return;
}

// Next gets pointers to the layers and the router, so a Chain has to outlive each call made
// through it.
struct Chain {
  std::vector<Middleware> layers;
  Router router;
  asio::awaitable<void> operator()(Context& ctx) const { return Next{&layers, 0, &router}(ctx); }
};

TEST(Cors, OptionsIsAnsweredAtOnceEvenWithoutARoute) {
  Chain c;
  c.layers = {Cors()};
  auto a = test::Call(test::MakeRequest(http::verb::options, "/no/route",
                                        {{"Access-Control-Request-Headers", "X-A, X-B"}}),
                      [&](Context& ctx) { return c(ctx); });
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  std::vector<std::string> vary;
  for (const auto& f : a.headers)
    if (f.name() == http::field::vary) vary.emplace_back(f.value());
  // Three separate fields in the order they were inserted, not one joined value.
  EXPECT_EQ(vary, (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                            "Access-Control-Request-Headers"}));
  EXPECT_EQ(a.headers[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(a.headers[http::field::access_control_allow_methods], "GET,HEAD,PUT,POST,DELETE");
  EXPECT_EQ(a.headers[http::field::access_control_allow_headers], "X-A, X-B");

  auto plain =
      test::Call(test::MakeRequest(http::verb::options, "/"), [&](Context& ctx) { return c(ctx); });
  // This request names no headers it wants allowed, so the answer must not have the field at all.
  EXPECT_EQ(plain.headers.count(http::field::access_control_allow_headers), 0u);
}

TEST(Cors, OtherAnswersCarryOriginHeaders) {
  Chain c;
  c.layers = {Cors()};
  c.router.Add("GET", "/ok", okHandler);
  // One target has a route and one does not: the headers must be there on the router's 404 as
  // well.
  for (const char* target : {"/ok", "/missing"}) {
    auto a = test::Call(test::MakeRequest(http::verb::get, target),
                        [&](Context& ctx) { return c(ctx); });
    EXPECT_EQ(a.headers[http::field::vary], "Origin") << target;
    EXPECT_EQ(a.headers[http::field::access_control_allow_origin], "*") << target;
  }
}

TEST(Recover, AFaultBecomes500AndTheServerGoesOn) {
  Chain c;
  // Recover is outermost, so the exception leaves RequestLog at its co_await, before the line is
  // printed.
  c.layers = {Recover, RequestLog, Cors()};
  c.router.Add("GET", "/boom", faultyHandler);
  ::testing::internal::CaptureStdout();
  auto a =
      test::Call(test::MakeRequest(http::verb::get, "/boom"), [&](Context& ctx) { return c(ctx); });
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"message\":\"Internal Server Error\"}\n");
  // rfind with position 0 can match only at the start, so this tests that the output begins with
  // the report.
  EXPECT_EQ(out.rfind("[PANIC RECOVER] index out of range [2] with length 2 ", 0), 0u) << out;
  EXPECT_EQ(out.find("\"status\""), std::string::npos) << "a faulted request is not logged";
  EXPECT_EQ(out.back(), '\n');
}

// A handler that takes the connection over and keeps the log line for the connection's end;
// `endsAt` says where the connection ends relative to the request.
enum class EndsAt { later, duringRequest, faultAfterDeferring };
// Global so that the test can still end the connection after the request, and the handler with it,
// is gone.
std::shared_ptr<DeferredLog> kept;
EndsAt endsAt = EndsAt::later;

asio::awaitable<void> upgrading(Context& ctx) {
  ctx.Hijack(101);
  // Deferring makes RequestLog hand its fields to this object instead of printing a line when the
  // handler returns.
  kept = ctx.DeferLog();
  if (endsAt == EndsAt::duringRequest) {
    // The pause gives the latency a lower bound of 20 ms that the test can check.
    std::this_thread::sleep_for(milliseconds(20));
    // Comes before Fill: only the end time is saved, and RequestLog writes the line when it fills
    // in the fields.
    kept->End();
  }
  // The exception skips RequestLog, so Fill does not run; the later End only saves a time and no
  // line is written.
  if (endsAt == EndsAt::faultAfterDeferring) throw std::runtime_error("broken after the upgrade");
  co_return;
}

TEST(RequestLog, ATakenOverConnectionIsLoggedWhenItEnds) {
  Chain c;
  c.layers = {Recover, RequestLog, Cors()};
  c.router.Add("GET", "/ws", upgrading);
  // Matches the entire line with its keys in order and captures the latency in nanoseconds; status
  // 101 is the one given to Hijack.
  const std::regex line(
      R"(\{"time":"[^"]+","id":"","remote_ip":"127\.0\.0\.1","host":"localhost","method":"GET","uri":"/ws","user_agent":"","status":101,"error":"","latency":(\d+),"latency_human":"[^"]+","bytes_in":0,"bytes_out":0\}\n)");
  struct Case {
    const char* name;
    EndsAt at;
    bool dropped;  // the connection ended by a fault of its own
    bool logged;
  } cases[] = {
      {"ends after the request", EndsAt::later, false, true},
      {"ends by a fault after the request", EndsAt::later, true, false},
      {"ends before the request is done", EndsAt::duringRequest, false, true},
      {"request faults after deferring", EndsAt::faultAfterDeferring, false, false},
  };
  for (const auto& k : cases) {
    endsAt = k.at;
    // Drops the object of the case before, so the check for kept below proves that this run's
    // handler set it.
    kept.reset();
    ::testing::internal::CaptureStdout();
    test::Call(test::MakeRequest(http::verb::get, "/ws"), [&](Context& ctx) { return c(ctx); });
    const std::string duringRequest = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(kept) << k.name;
    if (k.at == EndsAt::later) {
      EXPECT_EQ(duringRequest, "") << k.name << ": nothing is logged while the connection lasts";
    }
    ::testing::internal::CaptureStdout();
    if (k.at == EndsAt::later) {
      // Here the 20 ms pass after the request is done, so the latency must reach to End and not
      // stop at Fill.
      std::this_thread::sleep_for(milliseconds(20));
      if (k.dropped)
        kept->Drop();
      else
        kept->End();
    } else {
      kept->End();  // a second end writes nothing more
    }
    const std::string atEnd = ::testing::internal::GetCapturedStdout();
    // The line may come out in either half, depending on whether the connection ended during the
    // request, so both are searched together.
    const std::string out = duringRequest + atEnd;
    std::smatch m;
    if (k.logged) {
      ASSERT_TRUE(std::regex_search(out, m, line)) << k.name << ": " << out;
      // sleep_for waits at least the time asked, 20 ms or 20,000,000 ns, and the sleep lies
      // between the request's start and End.
      EXPECT_GE(std::stoll(m[1]), 20'000'000) << k.name << ": the latency covers the connection";
      // Nothing before or after the match means no second line and no other output.
      EXPECT_EQ(m.prefix().str() + m.suffix().str(), "") << k.name << ": one line only";
    } else {
      EXPECT_EQ(out.find("\"status\""), std::string::npos) << k.name << ": " << out;
    }
    // The recovery report must be there for the faulting handler and absent in the other cases, so
    // the two sides are compared as booleans.
    EXPECT_EQ(out.find("[PANIC RECOVER] broken after the upgrade ") != std::string::npos,
              k.at == EndsAt::faultAfterDeferring)
        << k.name << ": " << out;
  }
  // Releases the last log object here instead of leaving it in the global until the process exits.
  kept.reset();
}

}  // namespace
}  // namespace web
