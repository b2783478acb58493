// What the three modes share: the gateway's state on its one io_context, the forwarding task of
// a link, the life of client and device mode's one link, and the run of a mode until the process
// ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/link.hpp"
#include "vek/metrics.hpp"
#include "vekmqtt/link_table.hpp"
#include "vekmqtt/links.hpp"
#include "vekmqtt/mqtt_side.hpp"
#include "webserver/server.hpp"

namespace vekmqtt {

[[noreturn]] void fatal(std::string_view text);

// One link's series, while metrics are on; they go when the link has closed.
struct LinkSeries {
  std::string name;
  vek::Link link;
  vek::metrics::Registry::Registration series;
};

struct Gateway {
  explicit Gateway(GatewaySettings s) : settings(std::move(s)), mqtt(io.get_executor(), tdPutChs) {}

  bool metricsOn() const { return !settings.metrics.empty(); }
  std::unique_ptr<LinkSeries> trackLink(std::string name, const vek::Link& link);
  void addClosing(const void* link, std::string text);
  void removeClosing(const void* link);

  GatewaySettings settings;
  boost::asio::io_context io;
  LinkTable tdPutChs;
  MqttSide mqtt;
  // Closing texts of the links whose forwarding task runs, printed on a signal.
  std::vector<std::pair<const void*, std::string>> closing;
  std::size_t forwarders = 0;
  vek::metrics::Registry registry;
  std::shared_ptr<web::Server> metricsServer;  // when `metrics` is set
  vek::metrics::Registry::Registration mqttSeries;
  // Client and device mode: the one link, which the health check wants up.
  std::optional<vek::Link> oneLink;
};

// The forwarding task of one link: publishes every record the link delivers. It ends once the
// link's record queue has been closed and drained, so nothing read before the end is lost.
boost::asio::awaitable<void> forward(Gateway* g, vek::Chan<vek::Data> tdGetCh);

// Client and device mode after the link is open: start the link and the MQTT side, forward until
// the link ends, publish what it delivered, and end the program.
boost::asio::awaitable<void> runOneLink(Gateway* g, vek::Link link, Topics topics,
                                        std::string closingText, std::string linkName);

// Runs one mode on a new gateway until the process ends.
[[noreturn]] void run(const GatewaySettings& s, boost::asio::awaitable<void> (*mode)(Gateway*));

}  // namespace vekmqtt
