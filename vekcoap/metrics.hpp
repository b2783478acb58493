// The gateway's metrics and health, served on their own listener when `metrics` names an address.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vek/metrics.hpp"
#include "vekcoap/gateway.hpp"

namespace web {
class Server;
}

namespace vekcoap {

// Adds the answer counter to the HTTP front end (before its other layers, so that it wraps them).
void countAnswers(web::Server& server);
// Opens the metrics listener; a listener that cannot open is fatal.
void startMetrics(std::shared_ptr<Gateway> g, const std::string& address);

// What is down: the bus link until it is up.
std::vector<std::string> downParts(const Gateway& g);
// Every series of the gateway.
void collect(const Gateway& g, vek::metrics::Exposition& out);

}  // namespace vekcoap
