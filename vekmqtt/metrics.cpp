// The gateway's metrics: publications, the subscription, the broker connection and the links.
#include "vekmqtt/metrics.hpp"

namespace vekmqtt {

namespace {

using vek::metrics::Family;
using vek::metrics::Type;

// Counted in MqttSide::Publish before the record is queued, so a record waiting for room in a full
// queue is included here but not yet in the unsent gauge.
constexpr Family publishedFamily{"vekmqtt_publications_total", Type::counter,
                                 "Bus records taken for publication."};
constexpr Family completedFamily{
    "vekmqtt_publications_completed_total", Type::counter,
    "Publications completed: acknowledged by the broker at qos 1 and 2, written at qos 0."};
constexpr Family unsentFamily{"vekmqtt_publications_unsent", Type::gauge,
                              "Publications queued or in flight, not completed yet."};
// Counted when the subscriber task takes a message from its queue, not on arrival; messages
// sharing one frame count singly.
constexpr Family receivedFamily{"vekmqtt_messages_received_total", Type::counter,
                                "Messages received on the subscription."};
constexpr Family reconnectsFamily{"vekmqtt_reconnects_total", Type::counter,
                                  "Lost broker connections re-established."};
constexpr Family connectedFamily{"vekmqtt_broker_connected", Type::gauge,
                                 "1 while the broker is connected, else 0."};
constexpr Family linksFamily{"vekmqtt_links_open", Type::gauge,
                             "Open bus links whose writers get the messages from the broker."};

}  // namespace

// Before Init has created the client, completed, reconnects and connected read as 0. The counters
// are plain integers updated on the io_context, so call this there.
void collectMqtt(vek::metrics::Exposition& out, const MqttSide& mqtt, const LinkTable& links) {
  const MqttCounters& c = mqtt.Counters();
  out.Add(publishedFamily, {}, c.published);
  out.Add(completedFamily, {}, mqtt.Completed());
  out.Add(unsentFamily, {}, mqtt.Unsent());
  out.Add(receivedFamily, {}, c.received);
  out.Add(reconnectsFamily, {}, mqtt.Reconnects());
  out.Add(connectedFamily, {}, mqtt.Connected());
  out.Add(linksFamily, {}, links.Size());
}

// An empty list means nothing is down. Until Init has created the client, the broker is reported
// as down.
std::vector<std::string> mqttDown(const MqttSide& mqtt) {
  if (mqtt.Connected()) return {};
  return {"broker"};
}

}  // namespace vekmqtt
