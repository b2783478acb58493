// The metrics listener and the answer counter.
#include "webserver/metrics_endpoint.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include "vek/log.hpp"
#include "webserver/middleware.hpp"
#include "webserver/server.hpp"

namespace web {

namespace {

// Serves a metrics registry and a health check over HTTP on a small server of its own, and counts
// a server's answers by status. ListenMetrics builds the server, adds both routes before it opens
// the address, and spawns the accept loop only if that worked; ServeMetrics wraps it with logging
// and ends the program on failure. The counts live in one shared array, which the layer increments
// and Collect reads later.
constexpr std::string_view exposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view jsonType = "application/json; charset=UTF-8";

// A scraper and a health checker or two: a small server.
Options listenerOptions() {
  Options o;
  o.headerLimit = 8 * 1024;
  o.bodyLimit = 4 * 1024;
  o.maxConnections = 64;
  return o;
}

// Handlers and layer as named objects: their coroutines refer to the members, which live in the
// server's router and chain for the server's life.
struct MetricsRoute {
  const vek::metrics::Registry* registry;
  asio::awaitable<void> operator()(Context& ctx) const {
    ctx.Text(http::status::ok, exposition, registry->Scrape());
    co_return;
  }
};

struct HealthRoute {
  HealthCheck health;
  asio::awaitable<void> operator()(Context& ctx) const {
    const std::vector<std::string> down = health();
    ctx.Text(down.empty() ? http::status::ok : http::status::service_unavailable, jsonType,
             HealthBody(down));
    co_return;
  }
};

template <std::size_t N>
struct CountLayer {
  // Shared with the StatusCounts that made the layer: copies of the layer add to the same
  // counters, which live as long as either side does.
  std::shared_ptr<std::array<std::uint64_t, N>> n;
  asio::awaitable<void> operator()(Context& ctx, Next next) const {
    // An exception from the inner layers leaves here uncounted, so this layer has to sit outside
    // the one that turns faults into a 500.
    co_await next(ctx);
    const int s = ctx.Status();
    // With N = 600, status 599 is still counted; 600 or a negative status is passed over instead
    // of indexing outside the array.
    if (s >= 0 && static_cast<std::size_t>(s) < N) ++(*n)[static_cast<std::size_t>(s)];
  }
};

}  // namespace

std::string HealthBody(const std::vector<std::string>& down) {
  if (down.empty()) return "{\"status\":\"ok\"}\n";
  std::string out = "{\"status\":\"down\",\"down\":[";
  for (std::size_t i = 0; i < down.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += JsonEscape(down[i]);
    out += '"';
  }
  out += "]}\n";
  return out;
}

void AddMetricsRoutes(Router& router, const vek::metrics::Registry& registry, HealthCheck health) {
  const std::vector<std::string> methods{"GET", "HEAD"};
  router.Add(methods, "/metrics", MetricsRoute{&registry});
  router.Add(methods, "/healthz", HealthRoute{std::move(health)});
}

MetricsListener ListenMetrics(asio::any_io_executor ex, std::string_view address,
                              const vek::metrics::Registry& registry, HealthCheck health) {
  MetricsListener l;
  l.server = std::make_shared<Server>(ex, listenerOptions());
  AddMetricsRoutes(l.server->Routes(), registry, std::move(health));
  l.error = l.server->Listen(address);
  if (!l.error.empty()) {
    // On failure the caller gets a null server together with the error text, and nothing is
    // spawned.
    l.server.reset();
    return l;
  }
  // Accepting goes on for the whole run; a fault there ends only the metrics.
  asio::co_spawn(ex, l.server->Run(), vek::LogOnException{"metrics listener"});
  return l;
}

std::shared_ptr<Server> ServeMetrics(asio::any_io_executor ex, std::string_view address,
                                     const vek::metrics::Registry& registry, HealthCheck health) {
  MetricsListener l = ListenMetrics(std::move(ex), address, registry, std::move(health));
  if (!l.error.empty()) {
    vek::Logf("metrics: {}", l.error);
    vek::Exit(1);
  }
  vek::Logf("metrics on http://{}/metrics", l.server->LocalAddress());
  return l.server;
}

// make_shared value-initialises the array, so each count starts at zero.
StatusCounts::StatusCounts() : n_(std::make_shared<std::array<std::uint64_t, maxStatus>>()) {}

Middleware StatusCounts::Layer() const {
  return CountLayer<maxStatus>{n_};
}

void StatusCounts::Collect(vek::metrics::Exposition& out, const vek::metrics::Family& f) const {
  // Goes up through the statuses and skips zero counts, so 200 comes out before 404 and unseen
  // ones not at all.
  for (std::size_t s = 0; s < maxStatus; ++s)
    if ((*n_)[s] > 0) out.Add(f, {{"status", std::to_string(s)}}, (*n_)[s]);
}

}  // namespace web
