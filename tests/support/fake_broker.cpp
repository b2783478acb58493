// A scriptable MQTT broker for tests: CONNACK per attempt, pings, acknowledgements, faults.
#include "tests/support/fake_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vektest {

// Encodes an MQTT remaining length, seven bits per byte with the lowest first; the top bit says
// that another byte follows. For 200 the first round gives 72 with the top bit set, 0xC8, and the
// second gives 0x01. The do loop makes sure that 0 still yields one byte.
std::vector<std::uint8_t> MqttLength(std::size_t n) {
  std::vector<std::uint8_t> out;
  do {
    std::uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(b);
  } while (n > 0);
  return out;
}

std::vector<std::uint8_t> MqttPacket(std::uint8_t first, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out{first};
  auto len = MqttLength(body.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An MQTT string is a two-byte length, high byte first, and then the bytes without a terminator.
// "abc" becomes 00 03 61 62 63.
std::vector<std::uint8_t> MqttString(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + s.size());
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(s.size() & 0xff));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// Builds a PUBLISH for a test to hand to Send. The packet id is written only for QoS 1 and 2,
// because at QoS 0 the receiver would take those two bytes as payload. QoS 1 gives the first byte
// 0x32, with the retain and duplicate bits clear.
std::vector<std::uint8_t> MqttPublish(std::string_view topic, std::string_view payload, int qos,
                                      int id) {
  std::vector<std::uint8_t> body = MqttString(topic);
  if (qos > 0) {
    body.push_back(static_cast<std::uint8_t>(id >> 8));
    body.push_back(static_cast<std::uint8_t>(id & 0xff));
  }
  for (char c : payload) body.push_back(static_cast<std::uint8_t>(c));
  return MqttPacket(static_cast<std::uint8_t>(0x30 | (qos << 1)), body);
}

FakeBroker::FakeBroker() : FakeBroker(Script{}) {}

FakeBroker::FakeBroker(Script script) : script_(std::move(script)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. Tests that run in parallel therefore do not compete for a fixed port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake broker cannot listen");
  port_ = ntohs(a.sin_port);
  // Started last, since run() uses the listening socket at once.
  thread_ = std::thread([this] { run(); });
}

// The lock must be released before the join, because run() needs m_ to see stop_. Its poll wakes
// at least every 20 ms, so the wait is short. The sockets are closed only after the thread has
// ended and can no longer use them.
FakeBroker::~FakeBroker() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  thread_.join();
  for (auto& c : conns_)
    if (c.fd >= 0) ::close(c.fd);
  ::close(listen_);
}

std::vector<FakeBroker::Event> FakeBroker::Events() const {
  std::lock_guard lk(m_);
  return events_;
}

std::vector<FakeBroker::Event> FakeBroker::Events(Kind k) const {
  std::lock_guard lk(m_);
  std::vector<Event> out;
  for (auto& e : events_)
    if (e.kind == k) out.push_back(e);
  return out;
}

// Returns the match after `skip` earlier ones: with skip 1, the second. A negative conn accepts
// any connection. Events recorded before the call count too, so a test cannot miss one by asking
// late. After the timeout the result is empty.
std::optional<FakeBroker::Event> FakeBroker::WaitFor(Kind k, Millis timeout, int conn,
                                                     std::size_t skip) const {
  std::unique_lock lk(m_);
  std::optional<Event> found;
  cv_.wait_for(lk, timeout, [&] {
    std::size_t seen = 0;
    for (auto& e : events_)
      if (e.kind == k && (conn < 0 || e.conn == conn) && seen++ == skip) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<FakeBroker::Clock::time_point> FakeBroker::LastSent(int conn) const {
  std::lock_guard lk(m_);
  if (conn < 0 || conn >= static_cast<int>(conns_.size())) return std::nullopt;
  return conns_[conn].lastSent;
}

bool FakeBroker::Send(int conn, std::string_view bytes) {
  return Send(conn, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Connection numbers are positions in conns_, in the order of acceptance. Closed entries stay with
// fd -1, so a number is never given to another connection, and sending to a closed one returns
// false.
bool FakeBroker::Send(int conn, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lk(m_);
  if (conn < 0 || conn >= static_cast<int>(conns_.size()) || conns_[conn].fd < 0) return false;
  send(conn, bytes);
  return true;
}

void FakeBroker::Reset(int conn) {
  std::lock_guard lk(m_);
  if (conn < 0 || conn >= static_cast<int>(conns_.size()) || conns_[conn].fd < 0) return;
  // Lingering switched on with a time of zero makes close() send a reset instead of the normal
  // end, so the client sees a connection error and not an end of stream.
  linger l{1, 0};
  ::setsockopt(conns_[conn].fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  closeConn(conn);
}

void FakeBroker::Close(int conn) {
  std::lock_guard lk(m_);
  if (conn < 0 || conn >= static_cast<int>(conns_.size()) || conns_[conn].fd < 0) return;
  closeConn(conn);
}

// The caller holds m_. No event is recorded here: Closed appears only when run() notices that the
// client's side has ended, not when a test or the script closes the connection.
void FakeBroker::closeConn(int conn) {
  ::close(conns_[conn].fd);
  conns_[conn].fd = -1;
}

// Called with m_ held. The event is stamped here, so the list is in order of time, and waiters in
// WaitFor check it again.
void FakeBroker::record(Event e) {
  e.at = Clock::now();
  events_.push_back(std::move(e));
  cv_.notify_all();
}

void FakeBroker::send(int conn, const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL keeps a client that has already gone from ending the whole test process with
    // SIGPIPE. A partial write continues from `off`.
    ssize_t n = ::send(conns_[conn].fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  conns_[conn].lastSent = Clock::now();
  Event e;
  e.conn = conn;
  e.kind = Kind::Sent;
  e.type = bytes.empty() ? 0 : bytes[0];
  record(std::move(e));
}

void FakeBroker::run() {
  // Bounded: a broker outlives no test by more than ten minutes.
  const auto end = Clock::now() + std::chrono::minutes(10);
  while (Clock::now() < end) {
    // Rebuilt each round, so closed connections drop out and new ones join. Entry 0 is the
    // listener, hence fds[i] belongs to which[i - 1]. The lock is not held during poll, which lets
    // tests send or close meanwhile.
    std::vector<pollfd> fds{{listen_, POLLIN, 0}};
    std::vector<int> which;
    {
      std::lock_guard lk(m_);
      if (stop_) return;
      for (std::size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i].fd >= 0) {
          fds.push_back({conns_[i].fd, POLLIN, 0});
          which.push_back(static_cast<int>(i));
        }
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    std::lock_guard lk(m_);
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns_.push_back(Conn{fd, {}, {}});
        Event e;
        e.conn = static_cast<int>(conns_.size() - 1);
        e.kind = Kind::Accepted;
        record(std::move(e));
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const int c = which[i - 1];
      // The test may have closed it meanwhile, and the number may belong to a new socket.
      if (conns_[c].fd != fds[i].fd || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::uint8_t buf[65536];
      // Must not block, since m_ is held here and a waiting read would stop the test's own calls.
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        closeConn(c);
        Event e;
        e.conn = c;
        e.kind = Kind::Closed;
        record(std::move(e));
        continue;
      }
      conns_[c].in.insert(conns_[c].in.end(), buf, buf + n);
      // One read may bring several packets, or only part of one. packet() takes them off one at a
      // time, and the rest stays in the buffer for the next read.
      while (conns_[c].fd >= 0 && packet(c)) {
      }
    }
  }
}

// Takes one complete packet from the connection's buffer, records it and answers as the script
// says. Returns false, with the buffer untouched, while bytes are missing, and also when it closes
// the connection over a bad length. The caller holds m_, so the script's functions run under that
// lock, on the broker's thread.
bool FakeBroker::packet(int conn) {
  auto& b = conns_[conn].in;
  std::size_t len = 0, pos = 1;
  // The reverse of MqttLength: C8 01 gives 72 + (1 << 7) = 200. Shifts of 0, 7, 14 and 21 allow
  // four length bytes; a fifth ends the connection.
  for (int shift = 0;; shift += 7) {
    if (pos >= b.size()) return false;
    if (shift > 21) {  // not a packet of a client we can follow any further
      closeConn(conn);
      return false;
    }
    len |= static_cast<std::size_t>(b[pos] & 0x7f) << shift;
    if (!(b[pos++] & 0x80)) break;
  }
  if (b.size() < pos + len) return false;
  const std::vector<std::uint8_t> body(b.begin() + static_cast<long>(pos),
                                       b.begin() + static_cast<long>(pos + len));
  const std::uint8_t first = b[0];
  b.erase(b.begin(), b.begin() + static_cast<long>(pos + len));

  std::size_t at = 0;
  // Reads past the end give 0 and str() cuts its length to what is left, so a malformed packet
  // yields short fields instead of a read outside the body.
  auto byte = [&]() -> int { return at < body.size() ? body[at++] : 0; };
  auto u16 = [&]() { return (byte() << 8) | byte(); };
  auto str = [&]() {
    std::size_t n = static_cast<std::size_t>(u16());
    n = std::min(n, body.size() - std::min(at, body.size()));
    std::string s(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
    at += n;
    return s;
  };
  Event e;
  e.conn = conn;
  e.type = first;
  switch (first >> 4) {
    case 1: {  // CONNECT
      e.kind = Kind::Connect;
      auto& c = e.connect;
      c.protocol = str();
      c.level = byte();
      c.flags = byte();
      c.keepAlive = u16();
      c.clientId = str();
      if (c.flags & 0x04) {
        c.willTopic = str();
        c.willMessage = str();
      }
      // The script gets the protocol level and the number of earlier CONNECTs over all
      // connections, so it can refuse the first attempt and accept a later one. Its result is the
      // return code to send, or one of two special values: close at once, or stay silent with the
      // connection open.
      const int rc = script_.connack(c.level, connects_++);
      record(e);
      if (rc == closeConnection)
        closeConn(conn);
      else if (rc != noConnack)
        send(conn, {0x20, 0x02, 0x00, static_cast<std::uint8_t>(rc)});
      return true;
    }
    case 3: {  // PUBLISH
      e.kind = Kind::Publish;
      auto& p = e.publication;
      // The low four bits of the first byte carry the flags. For 0x3B that is duplicate set, QoS 1
      // and retain set.
      p.qos = (first >> 1) & 3;
      p.retain = first & 1;
      p.dup = first & 8;
      p.topic = str();
      if (p.qos > 0) p.id = u16();
      p.payload.assign(body.begin() + static_cast<long>(std::min(at, body.size())), body.end());
      record(e);
      // If the script declines, the client gets no answer, which lets a test watch it send again.
      if (p.qos > 0 && script_.acknowledge(p, conn))
        send(conn, {static_cast<std::uint8_t>(p.qos == 1 ? 0x40 : 0x50), 0x02,
                    static_cast<std::uint8_t>(p.id >> 8), static_cast<std::uint8_t>(p.id)});
      return true;
    }
    case 6:  // PUBREL
      record(e);
      send(conn, {0x70, 0x02, body.size() > 0 ? body[0] : std::uint8_t{0},
                  body.size() > 1 ? body[1] : std::uint8_t{0}});
      return true;
    case 8: {  // SUBSCRIBE: every filter granted at the QoS asked for
      e.kind = Kind::Subscribe;
      record(e);
      std::vector<std::uint8_t> ack;
      ack.push_back(static_cast<std::uint8_t>(byte()));
      ack.push_back(static_cast<std::uint8_t>(byte()));
      // Each round consumes at least one byte, so the loop ends even when a filter is cut short.
      while (at < body.size()) {
        str();
        ack.push_back(static_cast<std::uint8_t>(byte()));
      }
      send(conn, MqttPacket(0x90, ack));
      return true;
    }
    case 12:  // PINGREQ
      e.kind = Kind::PingReq;
      record(e);
      if (script_.answerPings) send(conn, {0xd0, 0x00});
      return true;
    // Only recorded. Closing is left to the client, and a Closed event follows when it does.
    case 14:
      e.kind = Kind::Disconnect;
      record(e);
      return true;
    default:
      record(e);
      return true;
  }
}

}  // namespace vektest
