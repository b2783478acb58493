// The gateway's metrics and health, served on their own listener when `metrics` names an address.
#pragma once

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

namespace vekweb {

struct Gateway;

// The gateway's part of the metrics: the bus link, the answers of the web server and the
// listener.
struct Metrics {
  web::StatusCounts answers;
  std::optional<vek::Link> link;  // the bus link whose series the metrics show
  std::string linkName;           // "tcp://host:port", "device /dev/x"
  vek::metrics::Registry registry;
  vek::metrics::Registry::Registration series;
  std::shared_ptr<web::Server> listener;
};

// The bus link whose series the metrics show, under its name.
void linkForMetrics(Gateway& g, const vek::Link& link, const std::string& name);
// Adds the answer counter to the web server (before its other layers, so that it wraps them).
void countAnswers(Gateway& g);
// Opens the metrics listener at the `metrics` address; a listener that cannot open is fatal.
void startMetrics(Gateway& g);

// What is down: the bus link.
std::vector<std::string> downParts(const Gateway& g);
// Every series of the gateway.
void collect(const Gateway& g, vek::metrics::Exposition& out);

}  // namespace vekweb
