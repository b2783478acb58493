// The gateway's metrics and health, served on their own listener when `metrics` names an address.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>
#include <vector>

#include "vek/metrics.hpp"
#include "vekmqtt/link_table.hpp"
#include "vekmqtt/mqtt_side.hpp"

namespace vekmqtt {

// The MQTT side's series and the number of open links.
void collectMqtt(vek::metrics::Exposition& out, const MqttSide& mqtt, const LinkTable& links);

// What is down of the MQTT side: the broker while it is not connected.
std::vector<std::string> mqttDown(const MqttSide& mqtt);

}  // namespace vekmqtt
