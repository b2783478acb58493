// A two-node rabbitmq-server cluster with its MQTT plugin on loopback, for tests that need an
// MQTT broker that is more than one process. It takes tens of seconds to start, so a test binary
// starts it once, on first use, and stops it when the binary ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/vektest.hpp"

namespace vekmqtt_test {

class RabbitCluster {
 public:
  // Starts the first node, waits until it runs, then starts the second, which joins the first
  // as it boots. Throws with the nodes' output when either does not come up.
  RabbitCluster();
  ~RabbitCluster();
  RabbitCluster(const RabbitCluster&) = delete;
  RabbitCluster& operator=(const RabbitCluster&) = delete;

  std::uint16_t MqttPort(std::size_t node) const { return nodes_.at(node).mqtt; }
  std::string NodeName(std::size_t node) const { return nodes_.at(node).name; }
  // The node's own log file.
  std::string Log(std::size_t node) const;

 private:
  struct Node {
    std::string name;
    std::uint16_t dist = 0, amqp = 0, mqtt = 0;
    std::optional<vektest::Process> proc;  // the start script, which waits for the VM
  };
  void start(Node& n, const std::string& joinConfig);
  void waitRunning(Node& n);
  pid_t vmPid(const Node& n) const;

  vektest::TempDir dir_;
  std::uint16_t epmdPort_;
  std::optional<vektest::Process> epmd_;
  std::vector<Node> nodes_;
};

// The binary's one cluster, started on first use.
RabbitCluster& SharedRabbitCluster();

}  // namespace vekmqtt_test
