// The three ways to the bus: server mode (any number of accepted TCP links), client mode (one TCP
// link to a bus server) and device mode (one serial device). Every link gets its reader, writer
// and forwarding task and an entry in the table of open links.
#pragma once

#include <cstdint>
#include <string>

#include "vekmqtt/mqtt_side.hpp"
#include "vekmqtt/topics.hpp"

namespace vekmqtt {

struct LinkSettings {
  std::string turl = "localhost";
  std::int64_t tport = 3000;
  std::string dev = "/dev/ttys0";
  std::int64_t baud = 115200;
};

struct GatewaySettings {
  TopicSettings topics;
  MqttSettings mqtt;
  LinkSettings link;
  std::string metrics;  // listen address of /metrics and /healthz; empty: off
};

// Each runs until the process ends: on a signal (status 0), a fatal error (status 1) or, in
// client and device mode, at the end of the link (status 0).
[[noreturn]] void server(const GatewaySettings& s);
[[noreturn]] void client(const GatewaySettings& s);
[[noreturn]] void device(const GatewaySettings& s);

}  // namespace vekmqtt
