// A program's metrics listener: GET /metrics (text exposition) and GET /healthz, on an HTTP
// server of its own, so that no route of the program changes. It lives here and not in vek/
// because the bus library knows no HTTP; it reuses this layer's server for its bounds and
// deadlines instead of a second HTTP implementation.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vek/metrics.hpp"
#include "webserver/context.hpp"
#include "webserver/router.hpp"

namespace web {

class Server;

// What is down, by name ("bus link", "broker"); empty when all is up.
using HealthCheck = std::function<std::vector<std::string>()>;

// {"status":"ok"} or {"status":"down","down":["bus link"]}.
std::string HealthBody(const std::vector<std::string>& down);

// The listener's routes on a router of its own (exposed for tests).
void AddMetricsRoutes(Router& router, const vek::metrics::Registry& registry, HealthCheck health);

// Opens the listener on "host:port" ("127.0.0.1:9100", "[::1]:9100") on the program's executor
// and serves it for the rest of the run. The registry and health check must outlive it; both are
// called on that executor. Returns the error text, empty on success.
struct MetricsListener {
  std::shared_ptr<Server> server;
  std::string error;
};
MetricsListener ListenMetrics(asio::any_io_executor ex, std::string_view address,
                              const vek::metrics::Registry& registry, HealthCheck health);

// ListenMetrics as the programs start it: the address it listens on goes to the process log; a
// listener that cannot open ends the program with status 1 and its reason on the process log.
std::shared_ptr<Server> ServeMetrics(asio::any_io_executor ex, std::string_view address,
                                     const vek::metrics::Registry& registry, HealthCheck health);

// Answers of a server by HTTP status, counted by a layer that wraps all others (a fault's 500
// included), on the server's executor.
class StatusCounts {
 public:
  StatusCounts();
  Middleware Layer() const;
  // One sample per status seen, labelled status="200".
  void Collect(vek::metrics::Exposition& out, const vek::metrics::Family& f) const;

 private:
  static constexpr std::size_t maxStatus = 600;
  std::shared_ptr<std::array<std::uint64_t, maxStatus>> n_;
};

}  // namespace web
