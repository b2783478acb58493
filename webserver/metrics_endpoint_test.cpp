// Tests of the metrics listener's routes and of its count of answers.
#include "webserver/metrics_endpoint.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "webserver/test_util.hpp"

namespace web {
namespace {

using test::Call;
using test::MakeRequest;
using ::testing::HasSubstr;

// Checks the health text, the two routes and the status counter without a network, then the whole
// listener over a loopback socket. The MetricsRoutes fixture feeds its own fields to the registry
// and the health check, so a test changes a field and sees it in the next answer. The socket test
// runs the server on the main thread and a blocking client on a second one, which stops the server
// when it has both answers.
constexpr vek::metrics::Family things{"t_things_total", vek::metrics::Type::counter, "Things."};
constexpr vek::metrics::Family answers{"t_answers_total", vek::metrics::Type::counter, "Answers."};

TEST(HealthBody, OkOrWhatIsDown) {
  EXPECT_EQ(HealthBody({}), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(HealthBody({"bus link"}), "{\"status\":\"down\",\"down\":[\"bus link\"]}\n");
  // The quotes inside the second name must come out escaped, or they would end the JSON string
  // early.
  EXPECT_EQ(HealthBody({"bus link", "broker \"b\""}),
            "{\"status\":\"down\",\"down\":[\"bus link\",\"broker \\\"b\\\"\"]}\n");
}

struct MetricsRoutes : ::testing::Test {
  MetricsRoutes() {
    // Reads n through this when a scrape runs, not when the collector is added; the constructor
    // body runs after the members declared below are initialised.
    collector = registry.Add([this](vek::metrics::Exposition& out) { out.Add(things, {}, n); });
    AddMetricsRoutes(router, registry, [this] { return down; });
  }
  test::Answer get(std::string target, http::verb v = http::verb::get) {
    return Call(MakeRequest(v, std::move(target)),
                [this](Context& ctx) { return router.Dispatch(ctx); });
  }
  vek::metrics::Registry registry;
  // Members are destroyed in reverse order, so the registration goes before the registry it came
  // from.
  vek::metrics::Registry::Registration collector;
  Router router;
  std::uint64_t n = 0;
  std::vector<std::string> down;
};

TEST_F(MetricsRoutes, MetricsReadAtEachScrape) {
  n = 4;
  auto a = get("/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(a.body,
            "# HELP t_things_total Things.\n# TYPE t_things_total counter\n"
            "t_things_total 4\n");
  n = 5;
  EXPECT_THAT(get("/metrics").body, HasSubstr("t_things_total 5\n"));
  // HEAD: the same headers, no body.
  auto h = get("/metrics", http::verb::head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
}

TEST_F(MetricsRoutes, HealthFollowsTheCheck) {
  auto ok = get("/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok.headers[http::field::content_type], "application/json; charset=UTF-8");
  down = {"bus link"};
  auto bad = get("/healthz");
  EXPECT_EQ(bad.status, 503);
  EXPECT_EQ(bad.body, "{\"status\":\"down\",\"down\":[\"bus link\"]}\n");
}

TEST_F(MetricsRoutes, NothingElseServed) {
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(get("/metrics/x").status, 404);
  // The path is known but POST is not among its methods, hence 405 and not the 404 of an unknown
  // path.
  EXPECT_EQ(get("/metrics", http::verb::post).status, 405);
}

TEST(StatusCounts, CountsEveryAnswerByStatus) {
  Router router;
  router.Add("GET", "/ok", [](Context& ctx) -> asio::awaitable<void> {
    ctx.Text(http::status::ok, "text/plain", "x");
    co_return;
  });
  StatusCounts counts;
  const std::vector<Middleware> chain{counts.Layer()};
  auto run = [&](std::string target) {
    Call(MakeRequest(http::verb::get, std::move(target)), [&](Context& ctx) {
      // Starts at layer 0, the counter, and ends in the router, whose own 404 for /missing
      // therefore passes the counter too.
      return Next{&chain, 0, &router}(ctx);
    });
  };
  run("/ok");
  run("/ok");
  run("/missing");
  vek::metrics::Exposition out;
  counts.Collect(out, answers);
  EXPECT_EQ(out.Text(),
            "# HELP t_answers_total Answers.\n# TYPE t_answers_total counter\n"
            "t_answers_total{status=\"200\"} 2\n"
            "t_answers_total{status=\"404\"} 1\n");
}

// The listener on a real socket: its own server, its own port.
TEST(ListenMetrics, ServesOnItsAddressAndRefusesABadOne) {
  asio::io_context io(1);
  vek::metrics::Registry registry;
  auto reg = registry.Add([](vek::metrics::Exposition& out) { out.Add(things, {}, 7); });
  // The port is not a number, so opening fails: the error text is set and the server pointer stays
  // null.
  auto bad = ListenMetrics(io.get_executor(), "127.0.0.1:notaport", registry,
                           [] { return std::vector<std::string>{}; });
  EXPECT_FALSE(bad.server);
  EXPECT_THAT(bad.error, HasSubstr("invalid port"));

  // Port 0 lets the system pick a free port, which LocalPort then reports to the client.
  auto l = ListenMetrics(io.get_executor(), "127.0.0.1:0", registry,
                         [] { return std::vector<std::string>{"broker"}; });
  ASSERT_TRUE(l.error.empty()) << l.error;
  const unsigned short port = l.server->LocalPort();
  std::string metrics, health;
  // The client's calls block, so it needs its own thread while this one runs the server's
  // io_context.
  std::thread client([&] {
    auto fetch = [&](std::string_view target) {
      asio::io_context cio;
      asio::ip::tcp::socket s(cio);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      // Asking for the connection to be closed gives RecvUntilClosed its end; on a kept-open
      // connection it would go on waiting.
      std::string req =
          fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", target);
      asio::write(s, asio::buffer(req));
      return test::RecvUntilClosed(s);
    };
    metrics = fetch("/metrics");
    health = fetch("/healthz");
    // The accept loop does not finish by itself, so the client stops the context once both answers
    // are in.
    asio::post(io, [&] { io.stop(); });
  });
  io.run_for(std::chrono::seconds(10));
  // The join comes before the checks because the client thread writes both strings.
  client.join();
  EXPECT_THAT(metrics, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(metrics, HasSubstr("\r\n\r\n# HELP t_things_total Things.\n"));
  EXPECT_THAT(metrics, HasSubstr("t_things_total 7\n"));
  EXPECT_THAT(health, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(health, HasSubstr("{\"status\":\"down\",\"down\":[\"broker\"]}\n"));
}

}  // namespace
}  // namespace web
