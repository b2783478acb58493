// The gateway's metrics: the bus link, the WebSocket clients and the web server's answers.
#include "vekweb/metrics.hpp"

#include <optional>

#include "vek/log.hpp"
#include "vekweb/state.hpp"
#include "vekweb/ws_conn.hpp"
#include "webserver/metrics_endpoint.hpp"
#include "webserver/server.hpp"

namespace vekweb {

namespace {

using vek::metrics::Family;
using vek::metrics::Type;

constexpr Family clientsFamily{"vekweb_websocket_clients", Type::gauge,
                               "WebSocket clients registered with the hub."};
constexpr Family deliveriesFamily{"vekweb_deliveries_total", Type::counter,
                                  "Bus records written to WebSocket clients as messages."};
constexpr Family slowFamily{"vekweb_slow_clients_dropped_total", Type::counter,
                            "WebSocket clients closed because a write did not finish in time."};
constexpr Family answersFamily{"vekweb_http_answers_total", Type::counter,
                               "Answers of the web server by HTTP status (101: WebSocket)."};

web::StatusCounts& answers() {
  static web::StatusCounts counts;
  return counts;
}

struct BusLink {
  std::optional<vek::Link> link;
  std::string name;
};
BusLink& busLink() {
  static BusLink l;
  return l;
}

vek::metrics::Registry& registry() {
  static vek::metrics::Registry r;
  return r;
}

}  // namespace

void linkForMetrics(const vek::Link& link, const std::string& name) {
  busLink() = {link, name};
}

std::vector<std::string> downParts() {
  const auto& l = busLink().link;
  if (l && !l->End()) return {};
  return {"bus link"};
}

void collect(vek::metrics::Exposition& out) {
  if (const auto& l = busLink().link) {
    const auto in = l->In(), put = l->Out();
    vek::metrics::AddLink(
        out, busLink().name, l->Counters(), !l->End(),
        {{"read", in.size(), in.capacity()}, {"write", put.size(), put.capacity()}});
  }
  out.Add(clientsFamily, {}, hub ? hub->Size() : 0);
  out.Add(deliveriesFamily, {}, counters.deliveries);
  out.Add(slowFamily, {}, Ticker::SlowWriters());
  answers().Collect(out, answersFamily);
}

void countAnswers(web::Server& server) {
  server.Use(answers().Layer());
}

void startMetrics(boost::asio::io_context& io, const std::string& address) {
  static auto reg = registry().Add(collect);
  static auto server = web::ServeMetrics(io.get_executor(), address, registry(), downParts);
}

}  // namespace vekweb
