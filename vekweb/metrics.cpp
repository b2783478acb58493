// The gateway's metrics: the bus link, the WebSocket clients and the web server's answers.
#include "vekweb/metrics.hpp"

#include "vekweb/gateway.hpp"
#include "webserver/server.hpp"

namespace vekweb {

namespace {

using vek::metrics::Family;
using vek::metrics::Type;

// A gauge may fall again, as this one does when clients leave the hub; a counter only grows while
// the program runs.
constexpr Family clientsFamily{"vekweb_websocket_clients", Type::gauge,
                               "WebSocket clients registered with the hub."};
constexpr Family deliveriesFamily{"vekweb_deliveries_total", Type::counter,
                                  "Bus records written to WebSocket clients as messages."};
constexpr Family slowFamily{"vekweb_slow_clients_dropped_total", Type::counter,
                            "WebSocket clients closed because a write did not finish in time."};
constexpr Family answersFamily{"vekweb_http_answers_total", Type::counter,
                               "Answers of the web server by HTTP status (101: WebSocket)."};

}  // namespace

// Until this has run the optional is empty, so downParts names the bus link as down and collect
// leaves the link's series out.
void linkForMetrics(Gateway& g, const vek::Link& link, const std::string& name) {
  g.metrics.link = link;
  g.metrics.linkName = name;
}

std::vector<std::string> downParts(const Gateway& g) {
  const auto& l = g.metrics.link;
  if (l && !l->End()) return {};
  return {"bus link"};
}

void collect(const Gateway& g, vek::metrics::Exposition& out) {
  if (const auto& l = g.metrics.link) {
    // Fill and capacity of both queues are taken at the moment of the call. A write queue that
    // stays near its capacity means records come in faster than the bus takes them.
    const auto in = l->In(), put = l->Out();
    vek::metrics::AddLink(
        out, g.metrics.linkName, l->Counters(), !l->End(),
        {{"read", in.size(), in.capacity()}, {"write", put.size(), put.capacity()}});
  }
  // These series appear with or without a link.
  out.Add(clientsFamily, {}, g.hub.Size());
  out.Add(deliveriesFamily, {}, g.deliveries);
  out.Add(slowFamily, {}, g.ticker.SlowWriters());
  g.metrics.answers.Collect(out, answersFamily);
}

void countAnswers(Gateway& g) {
  g.server.Use(g.metrics.answers.Layer());
}

// Both callbacks keep a reference to g, so the gateway must outlive the registration and the
// listener, which is why g.metrics holds them. Values are gathered when a callback runs, not kept
// up to date in between.
void startMetrics(Gateway& g) {
  g.metrics.series = g.metrics.registry.Add([&g](vek::metrics::Exposition& e) { collect(g, e); });
  g.metrics.listener = web::ServeMetrics(g.io.get_executor(), g.settings.metrics,
                                         g.metrics.registry, [&g] { return downParts(g); });
}

}  // namespace vekweb
