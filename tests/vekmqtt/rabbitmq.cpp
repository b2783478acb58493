// Two rabbitmq nodes with the MQTT plugin, joined into one cluster, for the cluster test.
#include "tests/vekmqtt/rabbitmq.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vekmqtt_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::unique_ptr<RabbitCluster> shared;

// Stops the cluster, if a test started it, when the binary's tests are done.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { shared.reset(); }
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

}  // namespace

RabbitCluster& SharedRabbitCluster() {
  if (!shared) shared = std::make_unique<RabbitCluster>();
  return *shared;
}

RabbitCluster::RabbitCluster() : epmdPort_(vektest::FreeTcpPort()) {
  // The nodes and their command-line tools find each other through an epmd of our own on its
  // own port, so that it is ours to stop and no other test's nodes are seen.
  epmd_.emplace(vektest::Process::Start(
      {"/usr/bin/epmd", "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"}));
  // Nodes of one cluster share the Erlang cookie, read from $HOME.
  const fs::path cookie =
      dir_.Write(".erlang.cookie", "VEKMQTTTESTCLUSTER" + std::to_string(::getpid()));
  fs::permissions(cookie, fs::perms::owner_read);
  dir_.Write("enabled_plugins", "[rabbitmq_mqtt].\n");
  for (const char* suffix : {"a", "b"}) {
    Node n;
    n.name = "vekmqtt" + std::to_string(::getpid()) + suffix + "@localhost";
    n.dist = vektest::FreeTcpPort();
    n.amqp = vektest::FreeTcpPort();
    n.mqtt = vektest::FreeTcpPort();
    nodes_.push_back(std::move(n));
  }
  for (int i = 0; i < 50 && !vektest::Listening(epmdPort_); ++i) std::this_thread::sleep_for(20ms);
  // The second node joins the first while it boots, which needs the first one running.
  start(nodes_[0], "");
  waitRunning(nodes_[0]);
  start(nodes_[1],
        "cluster_formation.peer_discovery_backend = classic_config\n"
        "cluster_formation.classic_config.nodes.1 = " +
            nodes_[0].name + "\n");
  waitRunning(nodes_[1]);
}

void RabbitCluster::start(Node& n, const std::string& joinConfig) {
  const fs::path base = dir_.path() / n.name;
  fs::create_directories(base);
  dir_.Write(n.name + "/rabbit.conf",
             "listeners.tcp.1 = 127.0.0.1:" + std::to_string(n.amqp) +
                 "\nmqtt.listeners.tcp.1 = 127.0.0.1:" + std::to_string(n.mqtt) +
                 "\nmqtt.allow_anonymous = true\nloopback_users = none\n" + joinConfig);
  vektest::ProcessOptions o;
  o.cwd = base;
  o.env = {
      {"HOME", dir_.path().string()},
      {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODENAME", n.name},
      {"RABBITMQ_DIST_PORT", std::to_string(n.dist)},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
      {"RABBITMQ_MNESIA_BASE", (base / "mnesia").string()},
      {"RABBITMQ_LOG_BASE", (base / "log").string()},
      {"RABBITMQ_PID_FILE", (base / "vm.pid").string()},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", (dir_.path() / "enabled_plugins").string()},
      {"RABBITMQ_CONFIG_FILE", (base / "rabbit").string()},
  };
  n.proc.emplace(vektest::Process::Start({"/usr/lib/rabbitmq/bin/rabbitmq-server"}, o));
}

void RabbitCluster::waitRunning(Node& n) {
  // About 10 s on an idle machine; far more on a busy one.
  if (!n.proc->WaitStdout("completed with", 180s) || !vektest::Listening(n.mqtt))
    throw std::runtime_error("rabbitmq node " + n.name + " did not start:\n" + n.proc->Stdout() +
                             n.proc->Stderr() + Log(static_cast<std::size_t>(&n - nodes_.data())));
}

pid_t RabbitCluster::vmPid(const Node& n) const {
  const std::string text = readFile(dir_.path() / n.name / "vm.pid");
  try {
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return -1;
  }
}

std::string RabbitCluster::Log(std::size_t node) const {
  return readFile(dir_.path() / nodes_.at(node).name / "log" / (nodes_.at(node).name + ".log"));
}

RabbitCluster::~RabbitCluster() {
  // The start script does not pass signals on (it would stop the node with the slow command-line
  // tool): the VM itself is told to stop, and the script ends with it.
  for (auto& n : nodes_)
    if (pid_t vm = vmPid(n); vm > 0 && n.proc && n.proc->Running()) ::kill(vm, SIGTERM);
  for (auto& n : nodes_) {
    if (!n.proc || n.proc->Wait(30s)) continue;
    if (pid_t vm = vmPid(n); vm > 0) ::kill(vm, SIGKILL);
    n.proc->Wait(10s);
  }
  if (epmd_) epmd_->Signal(SIGTERM);
}

}  // namespace vekmqtt_test
