// The gateway's metrics: the bus link, requests of both front ends, replies and the requester
// table.
#include "vekcoap/metrics.hpp"

#include <fmt/format.h>

#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vekcoap/http_front.hpp"
#include "webserver/metrics_endpoint.hpp"
#include "webserver/server.hpp"

namespace vekcoap {

namespace {

using vek::metrics::Family;
using vek::metrics::Type;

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

constexpr std::array<std::string_view, Counters::methods> coapMethods{"GET", "POST", "PUT",
                                                                      "DELETE", "other"};

std::string codeText(std::size_t code) {
  return fmt::format("{}.{:02}", code >> 5, code & 31);
}

web::StatusCounts& answers() {
  static web::StatusCounts counts;
  return counts;
}

}  // namespace

std::vector<std::string> downParts(const Gateway& g) {
  if (g.counters.link && !g.counters.link->End()) return {};
  return {"bus link"};
}

void collect(const Gateway& g, vek::metrics::Exposition& out) {
  const Counters& c = g.counters;
  if (c.link) {
    const auto in = c.link->In(), put = c.link->Out();
    vek::metrics::AddLink(
        out, c.linkName, c.link->Counters(), !c.link->End(),
        {{"read", in.size(), in.capacity()}, {"write", put.size(), put.capacity()}});
  }
  for (std::size_t i = 0; i < coapMethods.size(); ++i)
    out.Add(requestsFamily, {{"front", "coap"}, {"method", coapMethods[i]}}, c.coapRequests[i]);
  const auto& methods = httpMethods();
  for (std::size_t i = 0; i < methods.size() && i < c.httpRequests.size(); ++i)
    out.Add(requestsFamily, {{"front", "http"}, {"method", methods[i]}}, c.httpRequests[i]);
  for (std::size_t code = 0; code < c.repliesToCoap.size(); ++code) {
    if (c.repliesToCoap[code] > 0)
      out.Add(repliesFamily, {{"to", "coap"}, {"code", codeText(code)}}, c.repliesToCoap[code]);
    if (c.repliesToHttp[code] > 0)
      out.Add(repliesFamily, {{"to", "http"}, {"code", codeText(code)}}, c.repliesToHttp[code]);
  }
  out.Add(unclaimedFamily, {}, c.unclaimed);
  out.Add(timeoutsFamily, {}, c.timeouts);
  out.Add(droppedFamily, {{"front", "coap"}}, c.coapDropped);
  out.Add(droppedFamily, {{"front", "http"}}, c.httpDropped);
  out.Add(requestersFamily, {}, g.udpAdr.Size());
  out.Add(requestersCapFamily, {}, g.udpAdr.Capacity());
  answers().Collect(out, answersFamily);
}

void countAnswers(web::Server& server) {
  server.Use(answers().Layer());
}

void startMetrics(std::shared_ptr<Gateway> g, const std::string& address) {
  static vek::metrics::Registry registry;
  static auto reg = registry.Add([g](vek::metrics::Exposition& out) { collect(*g, out); });
  static auto server = web::ServeMetrics(g->ex, address, registry, [g] { return downParts(*g); });
}

}  // namespace vekcoap
