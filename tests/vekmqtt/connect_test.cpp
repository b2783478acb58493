// What the gateway asks of the broker when it connects: protocol level 4, then 3 when the broker
// refuses level 4, keep-alive 30 s, clean session unless persist, user name and password flags, no
// will. A small broker of the test's own records each CONNECT; mosquitto accepts every level, so
// only this broker can refuse 3.1.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/vekmqtt/mosquitto.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;

struct Connect {
  std::string protocol;
  int level = 0;
  int flags = 0;
  int keepAlive = 0;
  std::string clientId;
};

struct Publication {
  std::string topic;
  std::string payload;
};

// Accepts MQTT clients on a loopback port: answers CONNECT with `connack(level)`, SUBSCRIBE with
// SUBACK, PINGREQ with PINGRESP, acknowledges QoS 1 publications, and records what it got.
class TinyBroker {
 public:
  explicit TinyBroker(std::function<int(int level)> connack) : connack_(std::move(connack)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~TinyBroker() {
    stop_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<Connect> Connects() {
    std::lock_guard lk(m_);
    return connects_;
  }
  std::vector<Publication> Publications() {
    std::lock_guard lk(m_);
    return pubs_;
  }
  // Waits until n publications have arrived.
  bool WaitPublications(std::size_t n, vektest::Millis timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Publications().size() < n)
      if (std::chrono::steady_clock::now() > end)
        return false;
      else
        std::this_thread::sleep_for(5ms);
    return true;
  }
  // QoS 1 publications with this payload are not acknowledged until ReleaseAcks.
  void HoldAcks(std::string payload) {
    std::lock_guard lk(m_);
    holdPayload_ = std::move(payload);
  }
  void ReleaseAcks() {
    std::lock_guard lk(m_);
    for (auto& [fd, ack] : held_) send(fd, ack);
    held_.clear();
    holdPayload_.reset();
  }

 private:
  void run() {
    // Bounded: the thread ends with the test, at the latest after two minutes.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<std::vector<std::uint8_t>> bufs;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        clients_.push_back(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
        bufs.emplace_back();
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t tmp[65536];
        ssize_t n = ::read(fds[i].fd, tmp, sizeof tmp);
        if (n <= 0) {
          // Under the lock: ReleaseAcks writes to held clients' descriptors from the test's
          // thread, and a closed descriptor's number may be handed out again.
          std::lock_guard lk(m_);
          std::erase_if(held_, [fd = fds[i].fd](const auto& h) { return h.first == fd; });
          ::close(fds[i].fd);
          clients_[i - 1] = -1;
          continue;
        }
        auto& b = bufs[i - 1];
        b.insert(b.end(), tmp, tmp + n);
        while (packet(fds[i].fd, b)) {
        }
      }
      for (std::size_t i = clients_.size(); i-- > 0;)
        if (clients_[i] < 0) {
          clients_.erase(clients_.begin() + static_cast<long>(i));
          bufs.erase(bufs.begin() + static_cast<long>(i));
        }
    }
  }

  static void send(int fd, std::vector<std::uint8_t> bytes) {
    (void)!::write(fd, bytes.data(), bytes.size());
  }

  // Handles one whole packet from the front of b; false when b holds none.
  bool packet(int fd, std::vector<std::uint8_t>& b) {
    std::size_t len = 0, pos = 1;
    for (int shift = 0;; shift += 7) {
      if (pos >= b.size()) return false;
      len |= static_cast<std::size_t>(b[pos] & 0x7f) << shift;
      if (!(b[pos++] & 0x80)) break;
    }
    if (b.size() < pos + len) return false;
    std::vector<std::uint8_t> body(b.begin() + static_cast<long>(pos),
                                   b.begin() + static_cast<long>(pos + len));
    const std::uint8_t type = b[0];
    b.erase(b.begin(), b.begin() + static_cast<long>(pos + len));
    auto str = [&](std::size_t& at) {
      std::size_t n = (body[at] << 8) | body[at + 1];
      std::string s(body.begin() + static_cast<long>(at + 2),
                    body.begin() + static_cast<long>(at + 2 + n));
      at += 2 + n;
      return s;
    };
    switch (type >> 4) {
      case 1: {  // CONNECT
        Connect c;
        std::size_t at = 0;
        c.protocol = str(at);
        c.level = body[at];
        c.flags = body[at + 1];
        c.keepAlive = (body[at + 2] << 8) | body[at + 3];
        at += 4;
        c.clientId = str(at);
        int rc = connack_(c.level);
        {
          std::lock_guard lk(m_);
          connects_.push_back(c);
        }
        send(fd, {0x20, 0x02, 0x00, static_cast<std::uint8_t>(rc)});
        break;
      }
      case 3: {  // PUBLISH
        std::size_t at = 0;
        Publication p;
        p.topic = str(at);
        int qos = (type >> 1) & 3;
        std::uint8_t id[2] = {0, 0};
        if (qos > 0) {
          id[0] = body[at];
          id[1] = body[at + 1];
          at += 2;
        }
        p.payload.assign(body.begin() + static_cast<long>(at), body.end());
        std::lock_guard lk(m_);
        pubs_.push_back(p);
        if (qos != 1) break;
        if (holdPayload_ == p.payload)
          held_.emplace_back(fd, std::vector<std::uint8_t>{0x40, 0x02, id[0], id[1]});
        else
          send(fd, {0x40, 0x02, id[0], id[1]});
        break;
      }
      case 8:  // SUBSCRIBE
        send(fd, {0x90, 0x03, body[0], body[1], body.back()});
        break;
      case 12:  // PINGREQ
        send(fd, {0xd0, 0x00});
        break;
      default:
        break;
    }
    return true;
  }

  std::function<int(int)> connack_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Connect> connects_;
  std::vector<Publication> pubs_;
  std::optional<std::string> holdPayload_;
  std::vector<std::pair<int, std::vector<std::uint8_t>>> held_;
  std::thread thread_;
};

Process startAgainst(std::uint16_t mport, std::uint16_t tport, std::vector<std::string> flags) {
  static vektest::TempDir cfg;
  flags.insert(flags.end(), {"--tport", std::to_string(tport), "--cfgpath", cfg.path().string()});
  return Process::Start(GatewayArgs("server", mport, flags));
}

TEST(Connect, FallsBackToMqtt31WhenTheBrokerRefuses311) {
  TinyBroker broker([](int level) { return level == 4 ? 1 : 0; });
  auto tport = vektest::FreeTcpPort();
  Process gw = startAgainst(broker.port(), tport, {"--qos", "1"});
  BusPeer peer = BusPeer::Connect(tport);
  // Connections are accepted once the subscription is confirmed.
  ASSERT_TRUE(gw.WaitStdout("Got incoming connection")) << gw.Stdout() << gw.Stderr();
  auto c = broker.Connects();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].protocol, "MQTT");
  EXPECT_EQ(c[0].level, 4);
  EXPECT_EQ(c[1].protocol, "MQIsdp");
  EXPECT_EQ(c[1].level, 3);
  // The accepted level carries the publications.
  ASSERT_TRUE(peer.Send(Rec("1.3.4", "text", "old broker")));
  for (int i = 0; i < 200 && broker.Publications().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto pubs = broker.Publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "kivo/t/text/1.3.4");
  EXPECT_EQ(pubs[0].payload, "old broker");
}

TEST(Connect, RefusedAtBothLevelsIsFatal) {
  TinyBroker broker([](int) { return 1; });
  Process gw = startAgainst(broker.port(), vektest::FreeTcpPort(), {});
  EXPECT_EQ(gw.Wait(20s), 1);
  EXPECT_NE(gw.Stderr().find("(unacceptable protocol version)"), std::string::npos) << gw.Stderr();
  EXPECT_EQ(broker.Connects().size(), 2u);
}

TEST(Connect, RequestFlags) {
  // Connect flags: 0x80 user name, 0x40 password, 0x04 will, 0x02 clean session.
  struct Case {
    std::vector<std::string> flags;
    int connectFlags;
    std::string clientId;
  };
  const Case cases[] = {
      {{}, 0x02, ""},
      {{"--user", "u", "--passwd", "p"}, 0xc2, ""},
      {{"--user", "u"}, 0x82, ""},
      {{"--passwd", "p"}, 0x02, ""},
      {{"--persist", "--clientid", "gw7"}, 0x00, "gw7"},
  };
  for (const Case& k : cases) {
    TinyBroker broker([](int) { return 0; });
    Process gw = startAgainst(broker.port(), vektest::FreeTcpPort(), k.flags);
    for (int i = 0; i < 500 && broker.Connects().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto c = broker.Connects();
    ASSERT_EQ(c.size(), 1u) << gw.Stderr();
    EXPECT_EQ(c[0].level, 4);
    EXPECT_EQ(c[0].flags, k.connectFlags) << ::testing::PrintToString(k.flags);
    EXPECT_EQ(c[0].keepAlive, 30);
    EXPECT_EQ(c[0].clientId, k.clientId);
  }
}

// While the broker holds back acknowledgements, the next publication goes out when the window has
// room for it and waits with a full one. A window of 4 or more, once full, is refilled in batches:
// the next goes out only when at most half of it is left unacknowledged, not at the first
// acknowledgement. (The broker acknowledges in order: the "acked" ones, then the held ones.)
TEST(Window, NextPublicationWaitsForRoomInTheWindow) {
  struct Case {
    std::string inflight;
    std::vector<std::string> first;  // payloads sent before "next"
    bool nextGoesOut;
  };
  const Case cases[] = {
      {"1", {"held"}, false},
      {"3", {"held"}, true},
      {"4", {"acked", "held", "held", "held"}, false},
      {"4", {"acked", "acked", "held", "held"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "inflight " << c.inflight << ", " << ::testing::PrintToString(c.first));
    TinyBroker broker([](int) { return 0; });
    broker.HoldAcks("held");
    auto tport = vektest::FreeTcpPort();
    Process gw = startAgainst(broker.port(), tport, {"--qos", "1", "--inflight", c.inflight});
    BusPeer peer = BusPeer::Connect(tport);
    ASSERT_TRUE(gw.WaitStdout("Got incoming connection")) << gw.Stdout() << gw.Stderr();
    for (const std::string& p : c.first) ASSERT_TRUE(peer.Send(Rec("1", "text", p)));
    const std::size_t n = c.first.size();
    ASSERT_TRUE(broker.WaitPublications(n));
    ASSERT_TRUE(peer.Send(Rec("1", "text", "next")));
    EXPECT_EQ(broker.WaitPublications(n + 1, 1s), c.nextGoesOut);
    broker.ReleaseAcks();
    ASSERT_TRUE(broker.WaitPublications(n + 1));
    EXPECT_EQ(broker.Publications()[n].payload, "next");
  }
}

}  // namespace
}  // namespace vekmqtt_test
