// The gateway's metrics and health, served on their own listener when `metrics` names an address.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "vek/link.hpp"
#include "vek/metrics.hpp"

namespace web {
class Server;
}

namespace vekweb {

// The bus link whose series the metrics show, under its name ("tcp://host:port", "device /dev/x").
void linkForMetrics(const vek::Link& link, const std::string& name);
// Adds the answer counter to the web server (before its other layers, so that it wraps them).
void countAnswers(web::Server& server);
// Opens the metrics listener; a listener that cannot open is fatal.
void startMetrics(boost::asio::io_context& io, const std::string& address);

// What is down: the bus link.
std::vector<std::string> downParts();
// Every series of the gateway.
void collect(vek::metrics::Exposition& out);

}  // namespace vekweb
