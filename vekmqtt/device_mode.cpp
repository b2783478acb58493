// Device mode: one serial device.
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vekmqtt/gateway.hpp"
#include "vekmqtt/links.hpp"
#include "vekmqtt/serial_device.hpp"

namespace vekmqtt {

namespace asio = boost::asio;

namespace {

// Opens the serial device before any link or MQTT work starts, so a failed open ends the process
// with status 1 and the error openSerial gave.
asio::awaitable<void> deviceMode(Gateway* g) {
  const GatewaySettings& s = g->settings;
  Topics topics = setTopics(s.topics, false);
  SerialOpen serial = openSerial(g->io.get_executor(), s.link.dev, s.link.baud);
  // A null stream means failure; fatal does not return, so the link below has a stream.
  if (!serial.stream) fatal(serial.error);
  vek::Printf("vek on serial:{}, baud: {} ", s.link.dev, s.link.baud);
  co_await runOneLink(g, vek::Link(serial.stream, vek::LabelTable::Full()), std::move(topics),
                      "Closing device", "device " + s.link.dev);
}

}  // namespace

void device(const GatewaySettings& s) {
  run(s, deviceMode);
}

}  // namespace vekmqtt
