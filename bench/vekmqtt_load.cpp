// Load tool for bench/vekmqtt.sh: a plain MQTT 3.1.1 client of its own (to measure the broker's
// own ceiling without any client library in the way), the gateway's MQTT library alone driven as
// the gateway drives it, bus peers that send or count frames, and the gateway's CPU time, context
// switches and resident memory from /proc.
//
//   vekmqtt_load freeport
//   vekmqtt_load ceiling  --broker B --qos Q --size S --count N [--window W]
//   vekmqtt_load library  --broker B --qos Q --size S --count N [--window W]
//   vekmqtt_load bus2mqtt --broker B --bus P --qos Q --size S --count N --pid GW
//   vekmqtt_load mqtt2bus --broker B --bus P --links L --size S --count N --pid GW
//   vekmqtt_load idle     --bus P --links L --pid GW
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.hpp"
#include "vek/codec.hpp"
#include "vek/data.hpp"
#include "vekmqtt/mqtt_side.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Exits the process from whichever thread calls it, so callers need no error path of their own.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vekmqtt_load: %s\n", what.c_str());
  std::exit(1);
}

// Returns a connected socket that the caller must close; a failed connection ends the program.
// Nagle's delay is turned off so that small packets leave at once.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Returns only when all n bytes have been handed to the kernel. The socket blocks, so this waits
// whenever the peer reads more slowly than we write.
void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A minimal blocking MQTT 3.1.1 client: what the broker's own ceiling is measured with.
class Mqtt {
 public:
  struct Packet {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> body;
  };

  // The constructor returns only after the broker has accepted the session, so the other methods
  // can assume a live connection.
  Mqtt(std::uint16_t port, const std::string& clientId) : fd_(dial(port)) {
    // The variable header of CONNECT: the protocol name with its length, level 4 for MQTT 3.1.1,
    // the clean session flag, and a keep-alive of 60 seconds.
    std::vector<std::uint8_t> v = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60};
    putString(v, clientId);
    packet(0x10, v);
    Flush();
    Packet ack = Read();
    // The packet type is in the high four bits, and 2 is CONNACK. The second body byte is the
    // return code, where 0 means accepted.
    if (ack.type >> 4 != 2 || ack.body.size() < 2 || ack.body[1] != 0) die("CONNACK refused");
  }
  ~Mqtt() { ::close(fd_); }

  // Returns once the broker has answered, so messages published afterwards meet an existing
  // subscription. Packets that arrive before the SUBACK are discarded.
  void Subscribe(const std::string& filter, int qos) {
    std::vector<std::uint8_t> v = {0, 1};
    putString(v, filter);
    v.push_back(static_cast<std::uint8_t>(qos));
    // MQTT requires the low four bits of a SUBSCRIBE to be 2, hence 0x82.
    packet(0x82, v);
    Flush();
    for (;;) {
      Packet p = Read();
      if (p.type >> 4 == 9) return;
    }
  }

  // Only adds the packet to out_. It is sent when more than 64 KiB have gathered, when Flush is
  // called, or when Read has to wait for input.
  void Publish(const std::string& topic, const std::string& payload, int qos, std::uint16_t id) {
    std::vector<std::uint8_t> v;
    putString(v, topic);
    // A QoS 0 publication has no packet identifier on the wire, so id is then ignored.
    if (qos > 0) {
      v.push_back(static_cast<std::uint8_t>(id >> 8));
      v.push_back(static_cast<std::uint8_t>(id));
    }
    v.insert(v.end(), payload.begin(), payload.end());
    // QoS sits in bits 1 and 2 of the first byte: QoS 1 gives 0x32.
    packet(static_cast<std::uint8_t>(0x30 | (qos << 1)), v);
    if (out_.size() > 65536) Flush();
  }

  // The acknowledgement is queued like other packets, so many of them can share one write.
  void PubAck(std::uint16_t id) {
    packet(0x40, {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
  }

  void Flush() {
    if (!out_.empty()) writeAll(fd_, out_.data(), out_.size());
    out_.clear();
  }

  bool Buffered() const { return pos_ < in_.size(); }

  // Returns one whole packet, blocking for as long as it takes. The type byte keeps its flag bits,
  // so callers shift it right by 4 to compare the packet type.
  Packet Read() {
    Packet p;
    p.type = byte();
    std::size_t len = 0;
    // The length comes in groups of seven bits, lowest first, with the top bit set while more
    // follow: 0xC1, 0x02 is 65 + 2 * 128 = 321.
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = byte();
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    p.body.resize(len);
    // A body can reach past the end of the input buffer, so it is copied piece by piece with
    // refills in between. An empty body skips the loop.
    for (std::size_t i = 0; i < len;) {
      if (pos_ == in_.size()) fill();
      std::size_t n = std::min(len - i, in_.size() - pos_);
      std::memcpy(p.body.data() + i, in_.data() + pos_, n);
      pos_ += n;
      i += n;
    }
    return p;
  }

 private:
  // MQTT strings carry a two-byte length, high byte first, so s must not exceed 65535 bytes.
  static void putString(std::vector<std::uint8_t>& v, const std::string& s) {
    v.push_back(static_cast<std::uint8_t>(s.size() >> 8));
    v.push_back(static_cast<std::uint8_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
  }
  void packet(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    out_.push_back(type);
    std::size_t len = body.size();
    // The inverse of the length loop in Read: 321 becomes 0xC1, 0x02. The test comes last because
    // a length of zero still needs one byte.
    do {
      std::uint8_t b = len & 0x7f;
      len >>= 7;
      out_.push_back(static_cast<std::uint8_t>(b | (len ? 0x80 : 0)));
    } while (len);
    out_.insert(out_.end(), body.begin(), body.end());
  }
  std::uint8_t byte() {
    if (pos_ == in_.size()) fill();
    return in_[pos_++];
  }
  // Called only when the whole buffer has been consumed, so overwriting it loses nothing. A closed
  // connection ends the program, since no caller expects the end of the stream.
  void fill() {
    Flush();  // acknowledgements go out before we wait for more
    in_.resize(1 << 20);
    ssize_t n;
    do n = ::read(fd_, in_.data(), in_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) die("MQTT connection closed");
    // Shrinks the buffer to the bytes received, because the readers take in_.size() as the end of
    // valid input.
    in_.resize(static_cast<std::size_t>(n));
    pos_ = 0;
  }

  int fd_;
  std::vector<std::uint8_t> out_, in_;
  // The next unread byte of in_; equal to in_.size() when the buffer is used up.
  std::size_t pos_ = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
// Covers the calling thread only, so it has to be called on the thread being measured.
double threadCpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_THREAD, &r);
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}
// Covers all threads of this process, including a running Counter.
double processCpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}

// The topic the gateway publishes a bench record under, and the subscription that gets it.
const std::string benchTopic = "kivo/t/text/1.2";
// The # matches all levels below the prefix, so benchTopic is among them.
const std::string benchFilter = "kivo/t/#";

// Counts n publications on `filter`, acknowledging QoS 1; returns the time of the last.
class Counter {
 public:
  // The subscription is confirmed before the thread starts and before the constructor returns, so
  // a caller may publish right away. From then on the thread alone uses mqtt_.
  Counter(std::uint16_t broker, const std::string& filter, int qos, std::size_t n)
      : mqtt_(broker, "bench-sub-" + std::to_string(::getpid())) {
    mqtt_.Subscribe(filter, qos);
    thread_ = std::thread([this, n] {
      for (std::size_t got = 0; got < n;) {
        Mqtt::Packet p = mqtt_.Read();
        // Packets other than PUBLISH, which is type 3, do not count towards n.
        if (p.type >> 4 != 3) continue;
        ++got;
        int q = (p.type >> 1) & 3;
        if (q > 0) {
          // The body starts with a two-byte topic length, and the packet identifier follows the
          // topic. For the 15 characters of benchTopic the identifier is in bytes 17 and 18.
          std::size_t tl = (p.body[0] << 8) | p.body[1];
          mqtt_.PubAck(static_cast<std::uint16_t>((p.body[2 + tl] << 8) | p.body[3 + tl]));
        }
      }
      // Acknowledgements normally go out when the next read has to wait. After the last message
      // there is no such read, so they are sent here.
      mqtt_.Flush();
      last_ = Clock::now();
      cpuSeconds_ = threadCpuSeconds();
    });
  }
  // Call this once. The join also makes last_ and cpuSeconds_, which the thread writes without a
  // lock, visible to the caller.
  Clock::time_point Wait() {
    thread_.join();
    return last_;
  }
  // CPU time of the counting thread, after Wait.
  double CpuSeconds() const { return cpuSeconds_; }

 private:
  Mqtt mqtt_;
  std::thread thread_;
  Clock::time_point last_;
  double cpuSeconds_ = 0;
};

struct ProcStat {
  double cpuSeconds = 0;
  long rssKiB = 0;
  long contextSwitches = 0;  // of all its threads
};

// Takes one snapshot; the callers subtract two of them to get the cost of a run. CPU time and
// context switches only grow, while resident memory is the value of the moment.
ProcStat procStat(int pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The second field is the program name in parentheses and may itself hold spaces or parentheses.
  // Reading resumes after the last closing one, so the first field read is number 3.
  std::istringstream f(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, a sum of
    // 250 is 2.5 seconds.
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stol(line.substr(6));
  // The status file of a process counts context switches of its main thread only, so the files of
  // all its threads are added up.
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream ts(task.path() / "status");
    // The search text occurs in both the voluntary and the nonvoluntary line, so both are added.
    while (std::getline(ts, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        s.contextSwitches += std::stol(line.substr(line.find(':') + 1));
  }
  return s;
}

// Keys keep their leading dashes, which num puts back when it looks one up. The command in argv[1]
// is skipped.
std::map<std::string, std::string> flags(int argc, char** argv) {
  std::map<std::string, std::string> m;
  for (int i = 2; i + 1 < argc; i += 2) m[argv[i]] = argv[i + 1];
  return m;
}

// A negative default marks a flag as required; when such a flag is absent the program ends with
// its name.
long num(std::map<std::string, std::string>& f, const std::string& key, long def = -1) {
  auto it = f.find("--" + key);
  if (it == f.end()) {
    if (def < 0) die("missing --" + key);
    return def;
  }
  return std::stol(it->second);
}

// The repeated alphabet holds no zero byte; size 28 gives a to z and then "ab".
std::string payload(std::size_t size) {
  std::string s(size, 'x');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The broker's own rate with this plain client: one publisher, one subscriber, a window of W
// unacknowledged QoS 1 publications (W 1: one at a time).
int ceiling(std::map<std::string, std::string> f) {
  auto broker = static_cast<std::uint16_t>(num(f, "broker"));
  int qos = static_cast<int>(num(f, "qos"));
  auto n = static_cast<std::size_t>(num(f, "count"));
  std::size_t window = static_cast<std::size_t>(num(f, "window", 1));
  std::string body = payload(static_cast<std::size_t>(num(f, "size")));
  // The subscriber is made before the publisher, so no publication can be missed.
  Counter sub(broker, benchFilter, qos, n);
  Mqtt pub(broker, "bench-pub-" + std::to_string(::getpid()));
  auto start = Clock::now();
  std::size_t inflight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Zero is not a valid packet identifier, so the numbers run from 1 to 65535 and start again at
    // 1: i = 65534 gives 65535, i = 65535 gives 1.
    std::uint16_t id = static_cast<std::uint16_t>(i % 65535 + 1);
    pub.Publish(benchTopic, body, qos, id);
    if (qos == 0) continue;
    // With a window of 3 the first two publications pass straight on. The third flushes and waits
    // until one PUBACK, type 4, makes room.
    if (++inflight < window) continue;
    // Waiting for acknowledgements of publications still in our own buffer would never end.
    pub.Flush();
    while (inflight >= window) {
      Mqtt::Packet p = pub.Read();
      if (p.type >> 4 == 4) --inflight;
    }
  }
  pub.Flush();
  // Collects the acknowledgements still due after the last publication. QoS 0 has none, so the
  // loop is skipped.
  while (qos > 0 && inflight > 0)
    if (pub.Read().type >> 4 == 4) --inflight;
  // The clock stops at the last message the subscriber received, not at the last one sent, so the
  // rate covers the whole way through the broker.
  auto last = sub.Wait();
  double secs = std::chrono::duration<double>(last - start).count();
  std::printf("rate=%.0f\n", static_cast<double>(n) / secs);
  return 0;
}

// The gateway's MQTT client alone, driven as the gateway drives it (same client settings and
// window, publications handed over while the window has room), on an io_context of its own: what
// the client costs without the gateway around it.
boost::asio::awaitable<void> drive(mqtt::Client* cli, std::size_t n, vek::Bytes body,
                                   boost::asio::io_context* io) {
  std::string err = co_await cli->Connect();
  if (!err.empty()) die("client connect: " + err);
  for (std::size_t i = 0; i < n; ++i) {
    // Topic and payload are made anew for each message, because the calls below may take them
    // over.
    std::string topic = benchTopic;
    vek::Bytes b = body;
    boost::system::error_code ec;
    // The direct call is tried first. Only when it declines does the coroutine suspend in Publish
    // until the message is taken or fails.
    if (!cli->TryPublish(topic, b, ec)) ec = co_await cli->Publish(std::move(topic), body);
    if (ec) die("client publish: " + ec.message());
  }
  // Handing over the last message does not mean it is finished, so this checks every millisecond
  // until the client has completed all n.
  while (cli->Completed() < n) {
    boost::asio::steady_timer t(*io, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  // Makes io.run() in library return even if the client still has work pending on the context.
  io->stop();
}

int library(std::map<std::string, std::string> f) {
  auto broker = static_cast<std::uint16_t>(num(f, "broker"));
  int qos = static_cast<int>(num(f, "qos"));
  auto n = static_cast<std::size_t>(num(f, "count"));
  auto window = static_cast<std::size_t>(num(f, "window", 1));
  // QoS 0 uses at least the gateway's own window for that level, even when a smaller one was asked
  // for.
  if (qos == 0) window = std::max<std::size_t>(window, vekmqtt::qos0Window);
  Counter sub(broker, benchFilter, qos, n);
  boost::asio::io_context io;
  mqtt::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = broker;
  o.session.clientId = "bench-lib-" + std::to_string(::getpid());
  o.session.qos = static_cast<std::uint8_t>(qos);
  o.session.window = window;
  vek::Chan<mqtt::Message> messages(1000);
  mqtt::Client cli(io.get_executor(), o, messages);
  vek::Bytes body = vek::Bytes::Copy(payload(static_cast<std::size_t>(num(f, "size"))));
  double cpuBefore = processCpuSeconds();
  auto start = Clock::now();
  // The coroutine holds plain pointers to cli and io. Both are locals here and stay alive because
  // io.run() below returns only when the work is over.
  boost::asio::co_spawn(io, drive(&cli, n, body, &io), boost::asio::detached);
  io.run();
  auto last = sub.Wait();
  // The process total includes the subscriber thread, so its share is taken off to leave the
  // client's cost. This has to follow Wait, since the thread stores its CPU time at its end.
  double cpu = processCpuSeconds() - cpuBefore - sub.CpuSeconds();
  double secs = std::chrono::duration<double>(last - start).count();
  std::printf("rate=%.0f cpu_us=%.2f\n", static_cast<double>(n) / secs,
              cpu * 1e6 / static_cast<double>(n));
  return 0;
}

// Frames from one bus link through the gateway to a subscriber.
int bus2mqtt(std::map<std::string, std::string> f) {
  auto broker = static_cast<std::uint16_t>(num(f, "broker"));
  auto bus = static_cast<std::uint16_t>(num(f, "bus"));
  int qos = static_cast<int>(num(f, "qos"));
  auto n = static_cast<std::size_t>(num(f, "count"));
  int pid = static_cast<int>(num(f, "pid"));
  vek::Data td{"1.2", "text", vek::Bytes::Copy(payload(static_cast<std::size_t>(num(f, "size"))))};
  std::vector<std::uint8_t> frame = vek::Frame(td, vek::LabelTable::Full());
  // All frames are laid out in memory beforehand, so the timed part has no encoding in it. This
  // takes the frame size times n bytes.
  std::vector<std::uint8_t> all;
  all.reserve(frame.size() * n);
  for (std::size_t i = 0; i < n; ++i) all.insert(all.end(), frame.begin(), frame.end());

  Counter sub(broker, benchFilter, qos, n);
  int link = dial(bus);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the gateway has taken the link
  // Taken after the pause, so the cost of accepting the link stays out of the difference.
  ProcStat before = procStat(pid);
  auto start = Clock::now();
  writeAll(link, all.data(), all.size());
  // The gateway's counters are read only after the last message has arrived, so its work for the
  // whole batch is included.
  auto last = sub.Wait();
  ProcStat after = procStat(pid);
  double secs = std::chrono::duration<double>(last - start).count();
  std::printf(
      "rate=%.0f cpu_us=%.2f cs=%.2f rss_kib=%ld\n", static_cast<double>(n) / secs,
      (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(n),
      static_cast<double>(after.contextSwitches - before.contextSwitches) / static_cast<double>(n),
      after.rssKiB);
  ::close(link);
  return 0;
}

// The caller owns the sockets and closes them. One failed connection ends the program, so the
// result always has the full number of links.
std::vector<int> openLinks(std::uint16_t bus, std::size_t links) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < links; ++i) fds.push_back(dial(bus));
  return fds;
}

// Messages from one publisher through the gateway to every one of L bus links.
int mqtt2bus(std::map<std::string, std::string> f) {
  auto broker = static_cast<std::uint16_t>(num(f, "broker"));
  auto bus = static_cast<std::uint16_t>(num(f, "bus"));
  auto links = static_cast<std::size_t>(num(f, "links"));
  auto n = static_cast<std::size_t>(num(f, "count"));
  int pid = static_cast<int>(num(f, "pid"));
  std::string body = payload(static_cast<std::size_t>(num(f, "size")));
  // The links must be open before the first publication, since each of them has to receive all n
  // messages.
  std::vector<int> fds = openLinks(bus, links);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all taken and entered

  Mqtt pub(broker, "bench-pub-" + std::to_string(::getpid()));
  ProcStat before = procStat(pid);
  auto start = Clock::now();
  // Publishing runs on its own thread so that this one can keep emptying the links. On a single
  // thread, a blocked publish could leave the links unread and bring the whole chain to a halt.
  std::thread publisher([&] {
    // The topic differs from benchTopic in its second level, r in place of t: here messages travel
    // towards the bus. QoS 0 needs no identifier, hence the last 0.
    for (std::size_t i = 0; i < n; ++i) pub.Publish("kivo/r/text/1.2", body, 0, 0);
    pub.Flush();
  });
  std::vector<std::size_t> frames(links, 0);
  std::size_t done = 0;
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  std::vector<std::uint8_t> buf(1 << 20);
  auto deadline = start + std::chrono::minutes(5);
  while (done < links && Clock::now() < deadline) {
    // The one-second timeout lets the loop check the deadline when nothing arrives.
    if (::poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < links; ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      ssize_t r = ::read(pfds[i].fd, buf.data(), buf.size());
      if (r <= 0) die("bus link closed");
      // Every frame ends in one zero byte.
      const std::size_t had = frames[i];
      // COBS leaves no zero inside a frame, so counting zeros counts finished frames, even when a
      // read ends in the middle of one. The contents are not decoded.
      frames[i] += static_cast<std::size_t>(std::count(buf.data(), buf.data() + r, 0));
      // Counts a link once, when it crosses n. With n = 100, a step from 98 to 103 counts and a
      // later one from 103 to 110 does not.
      if (had < n && frames[i] >= n) ++done;
    }
  }
  auto last = Clock::now();
  publisher.join();
  ProcStat after = procStat(pid);
  // The loop also ends at the deadline; an incomplete run then fails here and prints no figures.
  if (done < links) die("not every link got every message");
  double secs = std::chrono::duration<double>(last - start).count();
  // rate counts each published message once, frames counts it once for each link: 1000 messages
  // over 8 links are 8000 frames.
  std::printf("rate=%.0f frames=%.0f cpu_us=%.2f rss_kib=%ld\n", static_cast<double>(n) / secs,
              static_cast<double>(n * links) / secs,
              (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(n), after.rssKiB);
  for (int fd : fds) ::close(fd);
  return 0;
}

// Resident memory with L open links that have each carried a few frames.
int idle(std::map<std::string, std::string> f) {
  auto bus = static_cast<std::uint16_t>(num(f, "bus"));
  auto links = static_cast<std::size_t>(num(f, "links"));
  int pid = static_cast<int>(num(f, "pid"));
  std::vector<int> fds = openLinks(bus, links);
  vek::Data td{"1.2", "text", vek::Bytes::Copy(payload(16))};
  std::vector<std::uint8_t> frame = vek::Frame(td, vek::LabelTable::Full());
  // Ten rounds over all links, so that each one has been used and its memory in the gateway has
  // been touched before the measurement.
  for (int k = 0; k < 10; ++k)
    for (int fd : fds) writeAll(fd, frame.data(), frame.size());
  // Gives the gateway time to work through the frames and settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Sampled while the links are still open, because their memory is what is being measured.
  std::printf("rss_kib=%ld\n", procStat(pid).rssKiB);
  for (int fd : fds) ::close(fd);
  return 0;
}

// Binding to port 0, left by the zeroed address, makes the kernel pick an unused port. getsockname
// then reads which one it was, and the socket is closed so that another program can bind it.
int freeport() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: see the top of bench/vekmqtt_load.cpp");
  std::string cmd = argv[1];
  auto f = flags(argc, argv);
  if (cmd == "freeport") return freeport();
  if (cmd == "ceiling") return ceiling(f);
  if (cmd == "library") return library(f);
  if (cmd == "bus2mqtt") return bus2mqtt(f);
  if (cmd == "mqtt2bus") return mqtt2bus(f);
  if (cmd == "idle") return idle(f);
  // die does not return, so this last path needs no return value.
  die("unknown command " + cmd);
}
