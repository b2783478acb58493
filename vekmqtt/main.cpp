// vekmqtt: bridges the vek bus to an MQTT broker, as bus server, bus client or on a serial device.
#include "shell/shell.hpp"
#include "vek/types.hpp"
#include "vekmqtt/links.hpp"

namespace {

using shell::Kind;

// Reads each setting by its flag name, so a name used here must match its entry in p.flags, apart
// from verbose, which has no entry there. Every MqttSettings and LinkSettings field is assigned,
// so the flag defaults win over the struct initialisers. The ranges of qos, inflight and maxpacket
// are checked later, in MqttSide::Init.
vekmqtt::GatewaySettings settings() {
  vekmqtt::GatewaySettings s;
  s.topics.topic = shell::GetString("topic");
  s.topics.sub = shell::GetString("sub");
  s.topics.pub = shell::GetString("pub");
  s.topics.reverse = shell::GetBool("reverse");
  s.topics.timestamp = shell::GetBool("timestamp");
  s.mqtt.murl = shell::GetString("murl");
  s.mqtt.mport = shell::GetInt("mport");
  s.mqtt.user = shell::GetString("user");
  s.mqtt.passwd = shell::GetString("passwd");
  s.mqtt.clientid = shell::GetString("clientid");
  // Reaches the client inverted: clientOptions sets cleanSession to !persist, so the default false
  // asks for a clean session.
  s.mqtt.persist = shell::GetBool("persist");
  s.mqtt.qos = shell::GetInt("qos");
  // Must be 1 to 65535. At qos 0 clientOptions raises it to at least 64, so the default 1 gives a
  // window of 64 while 200 stays 200.
  s.mqtt.inflight = shell::GetInt("inflight");
  s.mqtt.tls = shell::GetBool("tls");
  s.mqtt.cafile = shell::GetString("cafile");
  s.mqtt.certfile = shell::GetString("certfile");
  s.mqtt.keyfile = shell::GetString("keyfile");
  s.mqtt.availability = shell::GetString("availability");
  s.mqtt.maxpacket = shell::GetInt("maxpacket");
  // Also changes the fan-out: when set, the subscriber task encodes each message alone instead of
  // up to 64 in one frame.
  s.mqtt.verbose = shell::GetBool("verbose");
  s.link.turl = shell::GetString("turl");
  s.link.tport = shell::GetInt("tport");
  s.link.dev = shell::GetString("dev");
  s.link.baud = shell::GetInt("baud");
  s.metrics = shell::GetString("metrics");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  shell::Program p;
  p.name = "vekmqtt";
  p.compileDate = "29.10.2020";
  p.shortHelp = "VEK to MQTT bridge";
  p.verboseFromCommandLine = true;
  p.iniFile = false;
  p.flags = {
      {"timestamp", Kind::Bool, "false", "puts timestamp in the topic"},
      {"persist", Kind::Bool, "false", "persist mode"},
      {"reverse", Kind::Bool, "false", "changes pub and sub topic"},
      {"topic", Kind::Text, "kivo", "The mqtt topic prefix."},
      {"murl", Kind::Text, "localhost", "Url from MQTT broker"},
      {"mport", Kind::Int, "1883", "Port to use to connect to the MQTT broker"},
      {"turl", Kind::Text, "localhost", "Url from vek Server"},
      {"tport", Kind::Int, "3000", "Port of vek Server"},
      {"qos", Kind::Int, "1", "Quality of service 0-2"},
      {"inflight", Kind::Int, "1", "QoS 1/2 publications in flight at once (1: one at a time)"},
      {"tls", Kind::Bool, "false", "TLS to the MQTT broker"},
      {"cafile", Kind::Text, "", "CA file to check the broker's certificate (TLS)"},
      {"certfile", Kind::Text, "", "Client certificate file (TLS)"},
      {"keyfile", Kind::Text, "", "Client key file (TLS)"},
      {"availability", Kind::Text, "", "Topic for online/offline (will), empty: none"},
      {"maxpacket", Kind::Int, "16777216", "Largest packet accepted from the MQTT broker"},
      {"user", Kind::Text, "", "User name"},
      {"passwd", Kind::Text, "", "Password"},
      {"clientid", Kind::Text, "", "ClientID"},
      {"sub", Kind::Text, "t", "subscribe topic"},
      {"pub", Kind::Text, "r", "publish topic"},
      {"dev", Kind::Text, "/dev/ttys0", "Serial Device Name"},
      {"baud", Kind::Int, "115200", "Baudrate"},
      {"metrics", Kind::Text, "",
       "Listen address of /metrics and /healthz, such as 127.0.0.1:9100 (empty: off)"},
  };
  // Each handler calls settings() itself, so the flags are read when the command runs and not
  // while this table is built. The bridge functions never return, which is why the handlers
  // declare int but have no return statement.
  p.commands = {
      {"server", "Instantiates a vek server",
       [](const auto&) -> int { vekmqtt::server(settings()); }},
      {"client", "Connects to a vek client",
       [](const auto&) -> int { vekmqtt::client(settings()); }},
      {"device", "Connects to a serial device",
       [](const auto&) -> int { vekmqtt::device(settings()); }},
  };
  // Yields an exit status only for runs that start none of the three commands, as those end the
  // process themselves.
  return shell::Run(p, argc, argv);
}
