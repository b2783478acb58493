// The gateway's metrics and health, served on their own listener when `metrics` names an address.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vek/link.hpp"
#include "vek/metrics.hpp"
#include "webserver/metrics_endpoint.hpp"

namespace web {
class Server;
}

namespace vekcoap {

struct Gateway;

// Counted for the metrics listener: plain integers, since every task runs on the one io_context.
struct Counters {
  static constexpr std::size_t methods = 5;  // GET, POST, PUT, DELETE, other
  std::array<std::uint64_t, methods> coapRequests{};
  std::array<std::uint64_t, 16> httpRequests{};                     // by place in httpMethods()
  std::array<std::uint64_t, 256> repliesToCoap{}, repliesToHttp{};  // by CoAP code
  std::uint64_t unclaimed = 0;                                      // replies no request waited for
  std::uint64_t timeouts = 0;                      // HTTP requests whose reply did not come in time
  std::uint64_t coapDropped = 0, httpDropped = 0;  // requests the bus link did not take in time
  void CoapRequest(std::uint8_t code) { ++coapRequests[code >= 1 && code <= 4 ? code - 1 : 4]; }
};

// What the gateway counts, the bus link it watches, and the listener that serves both.
struct Metrics {
  Counters counters;
  web::StatusCounts answers;      // of the HTTP front end, by HTTP status
  std::optional<vek::Link> link;  // once connected
  std::string linkName;
  vek::metrics::Registry registry;
  vek::metrics::Registry::Registration series;
  std::shared_ptr<web::Server> server;
};

// Adds the answer counter to the HTTP front end (before its other layers, so that it wraps them).
void countAnswers(Gateway& gateway, web::Server& server);
// Opens the metrics listener on the gateway's `metrics` address; one that cannot open is fatal.
void startMetrics(Gateway& gateway);

// What is down: the bus link until it is up.
std::vector<std::string> downParts(const Gateway& gateway);
// Every series of the gateway.
void collect(const Gateway& gateway, vek::metrics::Exposition& out);

}  // namespace vekcoap
