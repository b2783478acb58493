// The gateway's metrics: the bus link, requests of both front ends, replies and the requester
// table.
#include "vekcoap/metrics.hpp"

#include <fmt/format.h>

#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vekcoap/gateway.hpp"
#include "vekcoap/http_front.hpp"
#include "webserver/metrics_endpoint.hpp"
#include "webserver/server.hpp"

namespace vekcoap {

namespace {

using vek::metrics::Family;
using vek::metrics::Type;

// Turns the gateway's counters into metric series and serves them with a health answer.
// startMetrics registers a callback that runs collect whenever the registry wants the series, and
// opens the listener, which asks downParts for the health state. countAnswers hooks the HTTP
// status counter into the web server. The counting itself happens where requests and replies are
// handled; collect just reads, without locks, because everything runs on the gateway's one
// executor.
constexpr Family requestsFamily{"vekcoap_requests_total", Type::counter,
                                "Requests taken by a front end (coap or http), by method."};
constexpr Family repliesFamily{
    "vekcoap_replies_total", Type::counter,
    "CoAP replies from the bus handed to their requester (coap or http), by CoAP code."};
constexpr Family unclaimedFamily{"vekcoap_replies_unclaimed_total", Type::counter,
                                 "CoAP replies from the bus that no request waited for."};
constexpr Family timeoutsFamily{"vekcoap_timeouts_total", Type::counter,
                                "HTTP requests whose reply did not come in time."};
constexpr Family droppedFamily{
    "vekcoap_requests_dropped_total", Type::counter,
    "Requests not sent because the bus link was not up or had no room in time."};
constexpr Family requestersFamily{"vekcoap_requesters", Type::gauge,
                                  "Routes in the requester table (CoAP clients)."};
constexpr Family requestersCapFamily{"vekcoap_requesters_capacity", Type::gauge,
                                     "Routes the requester table holds at most."};
constexpr Family answersFamily{"vekcoap_http_answers_total", Type::counter,
                               "Answers of the HTTP front end by HTTP status."};

// The order follows Counters::CoapRequest, which puts codes 1 to 4 at places 0 to 3 and the rest
// at place 4.
constexpr std::array<std::string_view, Counters::methods> coapMethods{"GET", "POST", "PUT",
                                                                      "DELETE", "other"};

// The upper three bits are the class, the lower five the detail: 132 gives 4 and 4, so "4.04"; 69
// gives "2.05".
std::string codeText(std::size_t code) {
  return fmt::format("{}.{:02}", code >> 5, code & 31);
}

}  // namespace

std::vector<std::string> downParts(const Gateway& gateway) {
  // The link is unset until handleVek has connected, and that counts as down just like a link that
  // has ended.
  const auto& link = gateway.metrics.link;
  if (link && !link->End()) return {};
  return {"bus link"};
}

void collect(const Gateway& gateway, vek::metrics::Exposition& out) {
  const Metrics& metrics = gateway.metrics;
  const Counters& counters = metrics.counters;
  // Before the first connection there are no link series at all. The queue sizes beside the
  // capacities show how full reading and writing are.
  if (const auto& link = metrics.link) {
    const auto in = link->In(), put = link->Out();
    vek::metrics::AddLink(
        out, metrics.linkName, link->Counters(), !link->End(),
        {{"read", in.size(), in.capacity()}, {"write", put.size(), put.capacity()}});
  }
  for (std::size_t i = 0; i < coapMethods.size(); ++i)
    out.Add(requestsFamily, {{"front", "coap"}, {"method", coapMethods[i]}},
            counters.coapRequests[i]);
  const auto& methods = httpMethods();
  // Names and counters are matched by place; the second bound keeps a list longer than the 16
  // counters from reading past them.
  for (std::size_t i = 0; i < methods.size() && i < counters.httpRequests.size(); ++i)
    out.Add(requestsFamily, {{"front", "http"}, {"method", methods[i]}}, counters.httpRequests[i]);
  // Both arrays have 256 places, one for each value of the code byte. Codes not seen yet are left
  // out, so a scrape does not carry hundreds of zero series; the totals below are written even at
  // 0.
  for (std::size_t code = 0; code < counters.repliesToCoap.size(); ++code) {
    if (counters.repliesToCoap[code] > 0)
      out.Add(repliesFamily, {{"to", "coap"}, {"code", codeText(code)}},
              counters.repliesToCoap[code]);
    if (counters.repliesToHttp[code] > 0)
      out.Add(repliesFamily, {{"to", "http"}, {"code", codeText(code)}},
              counters.repliesToHttp[code]);
  }
  out.Add(unclaimedFamily, {}, counters.unclaimed);
  out.Add(timeoutsFamily, {}, counters.timeouts);
  out.Add(droppedFamily, {{"front", "coap"}}, counters.coapDropped);
  out.Add(droppedFamily, {{"front", "http"}}, counters.httpDropped);
  out.Add(requestersFamily, {}, gateway.udpAdr.Size());
  out.Add(requestersCapFamily, {}, gateway.udpAdr.Capacity());
  metrics.answers.Collect(out, answersFamily);
}

void countAnswers(Gateway& gateway, web::Server& server) {
  server.Use(gateway.metrics.answers.Layer());
}

void startMetrics(Gateway& gateway) {
  Metrics& metrics = gateway.metrics;
  // The callback holds a reference to the gateway, so the registration must not outlive it.
  // Keeping it in metrics.series ties the two together, and as series is declared after registry,
  // it is destroyed first.
  metrics.series =
      metrics.registry.Add([&gateway](vek::metrics::Exposition& out) { collect(gateway, out); });
  // Runs at most once per gateway and with a non-empty address; runGateway checks the setting
  // before it calls.
  metrics.server = web::ServeMetrics(gateway.executor, gateway.settings.metrics, metrics.registry,
                                     [&gateway] { return downParts(gateway); });
}

}  // namespace vekcoap
