// Real MQTT peers for the gateway's black-box tests: a mosquitto broker on a free loopback port
// with a generated configuration, mosquitto_sub subscribers and mosquitto_pub publications, and
// the gateway started against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/vektest.hpp"

namespace vekmqtt_test {

using vektest::Millis;
using namespace std::chrono_literals;

// Full path of a tool from the mosquitto packages.
std::string Tool(std::string_view name);

struct BrokerOptions {
  bool persistence = false;  // keep sessions across a restart
  std::string user;          // non-empty: no anonymous clients, only this user
  std::string passwd;
  bool logPackets = false;  // the log names every packet, its flags and its client
  std::string extraConfig;  // appended to the configuration, e.g. further listeners
};

class Broker {
 public:
  explicit Broker(BrokerOptions o = {});
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::uint16_t port() const { return port_; }
  // mosquitto_sub/mosquitto_pub options for the broker's user, if it has one.
  std::vector<std::string> Credentials() const;
  // Stops the broker with SIGTERM (it saves its sessions) and waits for it.
  void Stop();
  // Starts it again on the same port with the same configuration; waits until it listens.
  void Start();
  // Freezes the broker (SIGSTOP): connections stay open, nothing is answered until Resume().
  void Pause();
  void Resume();
  std::string Log() const;

 private:
  BrokerOptions opts_;
  vektest::TempDir dir_;
  std::uint16_t port_;
  std::optional<vektest::Process> proc_;
  std::string log_;  // of earlier runs
};

struct Message {
  std::string topic;
  int qos = 0;
  bool retained = false;
  std::string payload;
};

// A mosquitto_sub on the given filters that prints every message it gets.
class Subscriber {
 public:
  struct Options {
    int qos = 2;
    std::string clientId;  // non-empty: persistent session (-c) under this id
  };
  Subscriber(const Broker& b, std::vector<std::string> filters, Options o)
      : Subscriber(b.port(), b.Credentials(), std::move(filters), std::move(o)) {}
  Subscriber(const Broker& b, std::vector<std::string> filters)
      : Subscriber(b, filters, Options{}) {}
  // On any broker at 127.0.0.1:port, with mosquitto_sub's options for its user, if any.
  Subscriber(std::uint16_t port, std::vector<std::string> credentials,
             std::vector<std::string> filters, Options o);

  // Messages so far, in arrival order; the readiness probes are left out.
  std::vector<Message> Messages() const;
  // Waits until at least n messages have arrived.
  bool WaitCount(std::size_t n, Millis timeout = 10s) const;

 private:
  std::optional<vektest::Process> proc_;
};

// Publishes one message with mosquitto_pub; true on success.
bool Publish(const Broker& b, const std::string& topic, std::string_view payload, int qos = 1);
bool Publish(std::uint16_t port, const std::vector<std::string>& credentials,
             const std::string& topic, std::string_view payload, int qos = 1);

// The gateway in `mode` against the broker, with an empty configuration directory and the given
// further flags.
vektest::Process StartGateway(const std::string& mode, const Broker& b,
                              std::vector<std::string> flags = {});
std::vector<std::string> GatewayArgs(const std::string& mode, std::uint16_t mport,
                                     std::vector<std::string> flags);

// The gateway in server mode against the broker, listening on a free bus port, past its start-up
// lines; throws with its output when it does not get there.
struct ServerGateway {
  explicit ServerGateway(const Broker& b, std::vector<std::string> flags = {});
  // A new bus link, returned once messages from the broker reach it; `subPrefix` is where the
  // gateway listens.
  vektest::BusPeer Connect(const std::string& subPrefix = "kivo/r/");

  const Broker& broker;
  std::uint16_t tport;
  vektest::Process gw;
};

// The gateway in client mode against the broker, connected to a bus server played by the test and
// subscribed; throws with its output when it does not get there.
struct ClientGateway {
  explicit ClientGateway(const Broker& b, std::vector<std::string> flags = {},
                         const std::string& subPrefix = "kivo/t/");

  vektest::BusPeer bus;
  vektest::Process gw;
};

// Publishes probes on `topic` until the peer gets one with route `probeCh`, so the gateway's
// subscription is known to be in place. Probes are records on the route, other records are kept
// in `others`.
bool WaitSubscribed(const Broker& b, vektest::BusPeer& peer, const std::string& topicPrefix,
                    std::vector<vek::Data>* others = nullptr);

// The next record on the link that is not one of WaitSubscribed's probes.
std::optional<vek::Data> NextRecord(vektest::BusPeer& peer, Millis timeout = 5s);

// Number of the process's open file descriptors.
std::size_t OpenFds(pid_t pid);

}  // namespace vekmqtt_test
