// A mosquitto broker started by the tests on a free port, with its subscribers and publishers.
#include "tests/vekmqtt/mosquitto.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vek/types.hpp"

namespace vekmqtt_test {

namespace fs = std::filesystem;

// Runs the mosquitto tools and the gateway as child processes for the tests and decides by
// observation when each is ready. The broker is polled until its port listens, a subscriber until
// its own probe message comes back, and a gateway link until a probe published to the broker
// arrives on the bus side. Probes are recognised by the topic prefix "probe/" or by the route in
// probeCh, and the reading functions drop them, so tests see just their own traffic. A start that
// does not get ready throws with output of the process.
std::string Tool(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (fs::exists(p)) return p.string();
  }
  throw std::runtime_error("not installed: " + std::string(name));
}

namespace {

std::atomic<int> probeCounter{0};
// Reserved route: Subscriber::Messages and NextRecord discard whatever is on it, so a test must
// not send its own records there.
const std::string probeCh = "127.127.127";

// The gateway uses the full label table; the peers decode with the same one.

std::string unhex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // Takes two digits at a time, so "6869" becomes "hi"; a single digit left at the end is ignored.
  // std::stoi throws when a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

// The port is picked and the configuration written once, here, so Stop followed by Start brings
// back the same broker at the same address.
Broker::Broker(BrokerOptions o) : opts_(std::move(o)), port_(vektest::FreeTcpPort()) {
  std::ostringstream conf;
  conf << "listener " << port_ << " 127.0.0.1\n";
  // Started as root, the broker would switch to its own user, which cannot read our files.
  if (const passwd* pw = ::getpwuid(::geteuid())) conf << "user " << pw->pw_name << "\n";
  if (opts_.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    fs::path pw = dir_.path() / "passwd";
    auto r =
        vektest::Run({Tool("mosquitto_passwd"), "-b", "-c", pw.string(), opts_.user, opts_.passwd});
    if (r.status != 0) throw std::runtime_error("mosquitto_passwd failed: " + r.err);
    fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write);
    conf << "allow_anonymous false\npassword_file " << pw.string() << "\n";
  }
  // With persistence on, QoS 0 messages are also queued for absent clients that have a kept
  // session. The location ends in a slash because mosquitto puts its file name directly behind it.
  if (opts_.persistence)
    conf << "persistence true\npersistence_location " << dir_.path().string()
         << "/\nqueue_qos0_messages true\n";
  else
    conf << "persistence false\n";
  // Queues deep enough that the broker itself never drops what the tests count.
  conf << "max_queued_messages 1000000\nlog_dest stderr\nlog_type error\nlog_type warning\n"
          "log_type notice\nlog_type information\n";
  if (opts_.logPackets) conf << "log_type debug\n";
  // Comes last because listener options apply to the latest listener line: a further listener
  // added here does not take over the settings above.
  conf << opts_.extraConfig;
  dir_.Write("mosquitto.conf", conf.str());
  Start();
}

// On a running broker call Stop first: the new process is launched before emplace replaces the old
// one, and Stop is what saves the old output in log_.
void Broker::Start() {
  proc_.emplace(vektest::Process::Start(
      {Tool("mosquitto"), "-c", (dir_.path() / "mosquitto.conf").string()}));
  // Up to 500 polls of 10 ms, about 5 s; a broker that exits early, for example over a bad
  // configuration line, ends the wait at once.
  for (int i = 0; i < 500; ++i) {
    if (vektest::Listening(port_)) return;
    if (!proc_->Running()) break;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("mosquitto did not start: " + proc_->Stderr());
}

void Broker::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(10s);
  // Read after the wait, so that lines written during shutdown are included, and before the reset,
  // which discards the process.
  log_ += proc_->Stderr();
  proc_.reset();
}

// Call Resume before Stop: a frozen process does not act on SIGTERM until it is continued.
void Broker::Pause() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void Broker::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

std::vector<std::string> Broker::Credentials() const {
  if (opts_.user.empty()) return {};
  return {"-u", opts_.user, "-P", opts_.passwd};
}

std::string Broker::Log() const {
  return log_ + (proc_ ? proc_->Stderr() : std::string());
}

Subscriber::Subscriber(std::uint16_t port, std::vector<std::string> credentials,
                       std::vector<std::string> filters, Options o) {
  // The process id and the counter keep probes of parallel test programs and of several
  // subscribers apart.
  std::string probe = "probe/" + std::to_string(::getpid()) + "/" + std::to_string(++probeCounter);
  // The format prints topic, QoS, retained flag and payload in hex, one message a line, so spaces
  // or newlines in a payload cannot upset the parsing in Messages.
  std::vector<std::string> argv = {Tool("mosquitto_sub"),
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-q",
                                   std::to_string(o.qos),
                                   "-F",
                                   "%t %q %r %x",
                                   "-t",
                                   probe};
  if (!o.clientId.empty()) {
    argv.insert(argv.end(), {"-c", "-i", o.clientId});
  }
  for (auto& f : filters) argv.insert(argv.end(), {"-t", f});
  for (auto& c : credentials) argv.push_back(c);
  proc_.emplace(vektest::Process::Start(argv));
  // The subscription is in place once one of our own probes comes back.
  for (int i = 0; i < 50; ++i) {
    // Sent again in each round because a QoS 0 message published before the subscription exists is
    // lost.
    Publish(port, credentials, probe, "probe", 0);
    if (proc_->WaitStdout(probe, 200ms)) return;
  }
  throw std::runtime_error("mosquitto_sub did not subscribe: " + proc_->Stderr());
}

std::vector<Message> Subscriber::Messages() const {
  std::vector<Message> out;
  std::string text = proc_->Stdout();
  text.erase(text.rfind('\n') == std::string::npos ? 0
                                                   : text.rfind('\n') + 1);  // a line being written
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("probe/")) continue;
    std::istringstream f(line);
    Message m;
    std::string hex;
    int retained = 0;
    // "kivo/t/text/1.3.4 1 0 6869" gives QoS 1, not retained, payload "hi". Fields are split at
    // whitespace, so topics must not contain any; an empty payload leaves hex empty.
    f >> m.topic >> m.qos >> retained >> hex;
    // Probes from WaitSubscribed also reach subscribers whose filters cover the gateway's topics.
    if (m.topic.ends_with("/" + probeCh)) continue;
    m.retained = retained != 0;
    m.payload = unhex(hex);
    out.push_back(std::move(m));
  }
  return out;
}

bool Subscriber::WaitCount(std::size_t n, Millis timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Counted before the deadline is checked, so even a zero timeout looks once.
    if (Messages().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool Publish(const Broker& b, const std::string& topic, std::string_view payload, int qos) {
  return Publish(b.port(), b.Credentials(), topic, payload, qos);
}

bool Publish(std::uint16_t port, const std::vector<std::string>& credentials,
             const std::string& topic, std::string_view payload, int qos) {
  vektest::TempDir d;
  // Passing the payload through a file keeps arbitrary bytes intact; a command-line argument would
  // end at the first NUL.
  fs::path file = d.Write("payload", payload);
  std::vector<std::string> argv = {
      Tool("mosquitto_pub"), "-h", "127.0.0.1", "-p", std::to_string(port), "-q",
      std::to_string(qos),   "-t", topic,       "-f", file.string()};
  for (auto& c : credentials) argv.push_back(c);
  auto r = vektest::Run(argv);
  return r.status == 0;
}

std::vector<std::string> GatewayArgs(const std::string& mode, std::uint16_t mport,
                                     std::vector<std::string> flags) {
  std::vector<std::string> argv = {
      vektest::Program("vekmqtt"), mode, "--murl", "127.0.0.1", "--mport", std::to_string(mport)};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

vektest::Process StartGateway(const std::string& mode, const Broker& b,
                              std::vector<std::string> flags) {
  // An empty directory of its own: no configuration file is read.
  static vektest::TempDir cfg;
  flags.insert(flags.end(), {"--cfgpath", cfg.path().string()});
  return vektest::Process::Start(GatewayArgs(mode, b.port(), std::move(flags)));
}

namespace {

vektest::Process startServer(const Broker& b, std::uint16_t tport, std::vector<std::string> flags) {
  flags.insert(flags.end(), {"--tport", std::to_string(tport)});
  vektest::Process gw = StartGateway("server", b, std::move(flags));
  // Waiting for this line means the gateway has got as far as subscribing; whether messages reach
  // a bus link is checked later, in ServerGateway::Connect.
  if (!gw.WaitStdout("Subscribe topic")) throw std::runtime_error(gw.Stdout() + gw.Stderr());
  return gw;
}

vektest::Process startClient(const Broker& b, vektest::BusPeer& bus, std::vector<std::string> flags,
                             const std::string& subPrefix) {
  flags.insert(flags.end(), {"--turl", "127.0.0.1", "--tport", std::to_string(bus.port())});
  vektest::Process gw = StartGateway("client", b, std::move(flags));
  // In client mode the gateway dials out, so the bus must already be listening when it starts, and
  // the link must be accepted before probes can arrive on it.
  if (!bus.Accept()) throw std::runtime_error(gw.Stdout() + gw.Stderr());
  if (!WaitSubscribed(b, bus, subPrefix))
    throw std::runtime_error("not subscribed\n" + gw.Stdout() + gw.Stderr());
  return gw;
}

}  // namespace

// startServer uses tport, so tport must stay declared before gw: members are initialised in
// declaration order.
ServerGateway::ServerGateway(const Broker& b, std::vector<std::string> flags)
    : broker(b), tport(vektest::FreeTcpPort()), gw(startServer(b, tport, std::move(flags))) {}

vektest::BusPeer ServerGateway::Connect(const std::string& subPrefix) {
  vektest::BusPeer peer = vektest::BusPeer::Connect(tport);
  if (!WaitSubscribed(broker, peer, subPrefix))
    throw std::runtime_error("not subscribed\n" + gw.Stdout() + gw.Stderr());
  return peer;
}

// The same order rule holds here: bus has to exist before gw, whose start needs its port.
ClientGateway::ClientGateway(const Broker& b, std::vector<std::string> flags,
                             const std::string& subPrefix)
    : bus(vektest::BusPeer::Listen()), gw(startClient(b, bus, std::move(flags), subPrefix)) {}

std::optional<vek::Data> NextRecord(vektest::BusPeer& peer, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed each round, so skipped probes do not extend the total timeout.
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto td = peer.Receive(left);
    if (!td || td->Ch != probeCh) return td;
  }
}

bool WaitSubscribed(const Broker& b, vektest::BusPeer& peer, const std::string& topicPrefix,
                    std::vector<vek::Data>* others) {
  // Each round publishes one probe, then reads until the link has been quiet for 200 ms; 50 silent
  // rounds take at least 10 s before giving up.
  for (int i = 0; i < 50; ++i) {
    Publish(b, topicPrefix + "text/" + probeCh, "probe", 0);
    while (auto td = peer.Receive(200ms)) {
      if (td->Ch == probeCh) {
        // Take the probes still on their way too.
        while (auto more = peer.Receive(300ms))
          if (more->Ch != probeCh && others) others->push_back(*more);
        return true;
      }
      // Ordinary records that arrive meanwhile are kept in arrival order, or dropped when the
      // caller passed no vector.
      if (others) others->push_back(*td);
    }
  }
  return false;
}

// Gives 0 when the directory cannot be opened, such as for a process that is gone. For the calling
// process itself the count includes the descriptor used for the listing.
std::size_t OpenFds(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace vekmqtt_test
