// A scriptable MQTT broker of the test's own on a loopback port: it parses just enough of each
// packet (CONNECT, PUBLISH, PUBREL, SUBSCRIBE, PINGREQ, DISCONNECT) to answer as its script says,
// records every packet with the time it came, and lets the test write any bytes to a connection or
// reset it. Real brokers cannot be made to misbehave; this one can.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/vektest.hpp"

namespace vektest {

struct MqttConnect {
  std::string protocol;  // "MQTT" or "MQIsdp"
  int level = 0;
  int flags = 0;
  int keepAlive = 0;
  std::string clientId;
  std::string willTopic, willMessage;  // present when flags has 0x04
};

struct MqttPublication {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  bool dup = false;
  int id = 0;
};

class FakeBroker {
 public:
  using Clock = std::chrono::steady_clock;

  // What the broker answers to a CONNECT: a CONNACK return code, or one of these.
  static constexpr int noConnack = -1;  // keep the connection and never answer
  static constexpr int closeConnection = -2;

  struct Script {
    // The answer to the n-th CONNECT of this broker (n counts from 0 over all connections).
    std::function<int(int level, int n)> connack = [](int, int) { return 0; };
    bool answerPings = true;
    // Whether a QoS 1 or 2 publication on connection `conn` is acknowledged.
    std::function<bool(const MqttPublication&, int conn)> acknowledge = [](const MqttPublication&,
                                                                           int) { return true; };
  };

  enum class Kind {
    Accepted,
    Connect,
    Publish,
    Subscribe,
    PingReq,
    Disconnect,
    Other,
    Closed,
    Sent
  };
  struct Event {
    Clock::time_point at;
    int conn = -1;  // connection number, in the order of acceptance from 0
    Kind kind = Kind::Other;
    int type = 0;  // first byte of the packet (Other, Sent)
    MqttConnect connect;
    MqttPublication publication;
  };

  FakeBroker();
  explicit FakeBroker(Script script);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }

  std::vector<Event> Events() const;
  std::vector<Event> Events(Kind k) const;
  // Waits for the first event of kind k, on connection `conn` if that is not -1, that is not
  // among the first `skip` such events.
  std::optional<Event> WaitFor(Kind k, Millis timeout, int conn = -1, std::size_t skip = 0) const;
  // The time of the broker's last write to the connection.
  std::optional<Clock::time_point> LastSent(int conn) const;

  // Writes raw bytes to a connection; false when it is closed.
  bool Send(int conn, std::string_view bytes);
  bool Send(int conn, const std::vector<std::uint8_t>& bytes);
  // Closes a connection with a reset (no FIN), or in the orderly way.
  void Reset(int conn);
  void Close(int conn);

 private:
  struct Conn {
    int fd = -1;
    std::vector<std::uint8_t> in;
    std::optional<Clock::time_point> lastSent;
  };
  void run();
  bool packet(int conn);                                        // under m_
  void send(int conn, const std::vector<std::uint8_t>& bytes);  // under m_
  void record(Event e);                                         // under m_
  void closeConn(int conn);                                     // under m_

  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Conn> conns_;
  std::vector<Event> events_;
  int connects_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Encoders for the packets a broker sends, and the remaining-length field.
std::vector<std::uint8_t> MqttLength(std::size_t n);
std::vector<std::uint8_t> MqttPacket(std::uint8_t first, const std::vector<std::uint8_t>& body);
std::vector<std::uint8_t> MqttString(std::string_view s);
std::vector<std::uint8_t> MqttPublish(std::string_view topic, std::string_view payload, int qos = 0,
                                      int id = 0);

}  // namespace vektest
