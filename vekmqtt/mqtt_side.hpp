// The MQTT side of the gateway: the MQTT client, the publication queue `pubChan` and its
// publisher task, and the subscription queue with the task that fans each received message out to
// every open link.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "vek/data.hpp"
#include "vekmqtt/link_table.hpp"
#include "vekmqtt/topics.hpp"

namespace vekmqtt {

// One queued publication.
struct mqttPacket {
  std::string TopicName;
  vek::Bytes Payload;
};

inline constexpr std::size_t pubChanSize = 1000;
inline constexpr std::size_t subChanSize = 1000;
inline constexpr std::int64_t maxInflight = 65535;
// Publications waiting to be written at qos 0: enough to fill a write while the previous one is
// on its way.
inline constexpr std::int64_t qos0Window = 64;
inline constexpr std::int64_t defaultMaxPacket = 16 * 1024 * 1024;
inline constexpr std::int64_t maxMaxPacket = 256 * 1024 * 1024;

struct MqttSettings {
  std::string murl = "localhost";
  std::int64_t mport = 1883;
  std::string user;
  std::string passwd;
  std::string clientid;
  bool persist = false;
  std::int64_t qos = 1;
  std::int64_t inflight = 1;  // publications sent before the oldest is acknowledged
  bool tls = false;
  std::string cafile;
  std::string certfile;
  std::string keyfile;
  std::string availability;                   // empty: no will, no "online"
  std::int64_t maxpacket = defaultMaxPacket;  // largest packet accepted from the broker
  bool verbose = false;
};

// The broker address as the client takes it.
std::string brokerAddress(const MqttSettings& s);

// metrics: what the MQTT side counts, on the io_context.
struct MqttCounters {
  std::uint64_t published = 0;  // records taken for publication
  std::uint64_t received = 0;   // messages received on the subscription
};

class MqttSide {
 public:
  // Creates the publication queue; nothing is connected yet.
  MqttSide(boost::asio::any_io_executor ex, LinkTable& tdPutChs);

  // mqttInit: checks the settings, prints the start-up line, connects (MQTT 3.1.1, or 3.1 when
  // the broker refuses that protocol level), starts the subscription and publisher tasks and
  // subscribes. Returns once the subscription is confirmed; every failure is fatal.
  boost::asio::awaitable<void> Init(MqttSettings s, Topics t);

  // mqttPublish: queues one record for publication, waiting while the queue is full.
  boost::asio::awaitable<void> Publish(const vek::Data& record);

  // Publications queued or not yet completed.
  std::size_t Unsent() const;
  // Publications completed so far (acknowledged at qos 1 and 2, written at qos 0).
  std::uint64_t Completed() const;
  // metrics: the counters above, and whether the broker is connected as the io_context saw last.
  const MqttCounters& Counters() const;
  bool Connected() const;
  // Lost broker connections made again.
  std::uint64_t Reconnects() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vekmqtt
