// Load tool of bench/vekweb.sh: plays the bus server for vekweb, opens WebSocket clients and
// measures deliveries per second, vekweb's CPU time per delivery, latency from bus frame to
// WebSocket message, and resident memory per connected client.
//
//   vekweb_load VEKWEB_BINARY CLIENTS MODE SECONDS PAYLOAD RATE
//     MODE: route (per-route clients on /ws/b/text/1) or mux (/ws/b/tmux)
//     PAYLOAD: bytes per record (at least 8: a monotonic time stamp leads it)
//     RATE: records per second from the bus, 0 for as fast as the gateway takes them
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vek/codec.hpp"
#include "vek/data.hpp"
#include "vek/types.hpp"

namespace {

// Starts the gateway as a child process, feeds it records over a loopback socket, and reads them
// back through many WebSocket clients. The main thread owns the clients and parses their frames in
// an epoll loop, while a second thread writes the bus frames; they share the stop flag and the
// record counter. Both ends use the same monotonic clock, so the stamp inside a payload gives its
// latency on arrival. CPU time and memory come from /proc, sampled before and after the phase they
// are meant to cover.
std::uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Reads errno, so call it directly after the failing call, before anything else can overwrite it.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "vekweb_load: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

// The port in the address stays zero, so the kernel picks one; getsockname then tells which, and
// it is handed back through the reference in host byte order.
int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(fd, 16)) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Borrows a kernel-chosen port and closes the listener at once, so that the child can bind the
// number itself.
std::uint16_t freePort() {
  std::uint16_t p;
  ::close(listenLoopback(p));
  return p;
}

// Returns -1 instead of exiting, because the start-up probe in main treats a refused connection as
// "not up yet" and tries again.
int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// utime+stime in seconds, and resident set size in KiB, of a process.
double cpuSeconds(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The process name stands in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last one; p + 2 skips it and the space after it.
  const char* p = std::strrchr(buf, ')');
  unsigned long ut = 0, st = 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
  // The kernel counts in clock ticks: at 100 ticks per second, ut = 150 and st = 50 give 2.0
  // seconds.
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

struct Conn {
  int fd;
  // Bytes read but not yet parsed; a frame cut off by the end of a read waits here for its
  // remainder.
  std::vector<std::uint8_t> buf;
  bool open = false;  // handshake answered
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fmt::print(stderr, "usage: vekweb_load VEKWEB CLIENTS route|mux SECONDS PAYLOAD RATE\n");
    return 2;
  }
  char real[PATH_MAX];
  // The child changes directory before it executes the binary, so a relative path has to be made
  // absolute first.
  if (!::realpath(argv[1], real)) die(argv[1]);
  const std::string bin = real;
  const int clients = std::atoi(argv[2]);
  const bool mux = std::string(argv[3]) == "mux";
  const double seconds = std::atof(argv[4]);
  const std::size_t payloadSize = std::max<std::size_t>(8, std::strtoul(argv[5], nullptr, 10));
  const long rate = std::atol(argv[6]);
  ::signal(SIGPIPE, SIG_IGN);

  std::uint16_t busPort;
  // Must listen before the fork: the child's connection then waits in the backlog even if it comes
  // before accept.
  int busListen = listenLoopback(busPort);
  const std::uint16_t httpPort = freePort();
  char tmpl[] = "/tmp/vekweb_load_XXXXXX";
  const std::string www = ::mkdtemp(tmpl);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::chdir(www.c_str());
    ::execl(bin.c_str(), bin.c_str(), "tcp", "--tport", std::to_string(busPort).c_str(), "--hport",
            std::to_string(httpPort).c_str(), "--www", www.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  int bus = ::accept(busListen, nullptr, nullptr);
  if (bus < 0) die("accept bus");
  int one = 1;
  ::setsockopt(bus, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Up to 200 probes 20 ms apart, so about 4 s for the HTTP port to start answering.
  for (int i = 0; i < 200; ++i) {
    int probe = connectLoopback(httpPort);
    if (probe >= 0) {
      ::close(probe);
      break;
    }
    ::usleep(20000);
  }
  ::usleep(200000);
  // Memory before the first client; it is subtracted later to get the cost per client.
  const long rss0 = rssKiB(pid);

  // Open the clients: the upgrade request, then wait for every 101.
  const std::string path = mux ? "/ws/b/tmux" : "/ws/b/text/1";
  const std::string upgrade = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, httpPort);
  int ep = ::epoll_create1(0);
  std::vector<Conn> conns(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    int fd = connectLoopback(httpPort);
    if (fd < 0) die("connect client");
    // Sent while the socket still blocks; it becomes non-blocking afterwards because pump reads
    // until nothing is left.
    if (::write(fd, upgrade.data(), upgrade.size()) != static_cast<ssize_t>(upgrade.size()))
      die("upgrade");
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    conns[static_cast<std::size_t>(i)].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index into conns comes back with the event and finds the connection; the vector is not
    // resized after this.
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  std::atomic<bool> sending{false}, stop{false};
  std::uint64_t delivered = 0;
  std::vector<std::uint32_t> latencies;  // µs
  // Room for 4,194,304 samples up front. Pump stops adding at capacity, so the vector does not
  // reallocate during the measurement, while delivered keeps counting.
  latencies.reserve(1 << 22);
  int opened = 0;
  std::vector<std::uint8_t> chunk(256 * 1024);
  std::vector<epoll_event> events(1024);

  auto pump = [&](int timeoutMs) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
    const std::uint64_t t = nowNs();
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[static_cast<std::size_t>(k)].data.u32];
      for (;;) {
        ssize_t r = ::read(c.fd, chunk.data(), chunk.size());
        if (r <= 0) break;
        c.buf.insert(c.buf.end(), chunk.data(), chunk.data() + r);
        // A short read means the socket was drained, which saves a further read; epoll is
        // level-triggered here, so bytes that come later are reported again.
        if (r < static_cast<ssize_t>(chunk.size())) break;
      }
      std::size_t pos = 0;
      if (!c.open) {
        auto* b = c.buf.data();
        auto* end = static_cast<std::uint8_t*>(memmem(b, c.buf.size(), "\r\n\r\n", 4));
        // The response headers may arrive in pieces: keep what has come and look again in the next
        // round.
        if (!end) continue;
        c.open = true;
        ++opened;
        // Frames may follow the headers in the same read, so parsing starts right behind the blank
        // line.
        pos = static_cast<std::size_t>(end - b) + 4;
      }
      // Server frames: unmasked; each record is one frame here (payloads below 2048 bytes).
      while (c.buf.size() - pos >= 2) {
        const std::uint8_t* f = c.buf.data() + pos;
        // Up to 125 the length is stored directly; 126 and 127 announce 2 or 8 big-endian length
        // bytes. A payload of 1000 bytes has 126, then 3 and 232: 3 * 256 + 232 = 1000.
        std::uint64_t len = f[1] & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
          if (c.buf.size() - pos < 4) break;
          len = (std::uint64_t(f[2]) << 8) | f[3];
          head = 4;
        } else if (len == 127) {
          if (c.buf.size() - pos < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + i];
          head = 10;
        }
        // An incomplete frame stays in the buffer and is parsed again from its header once more
        // bytes have come.
        if (c.buf.size() - pos < head + len) break;
        const std::uint8_t* p = f + head;
        std::size_t skip = 0;
        if (mux) {  // "1_text_" before the payload
          int underscores = 0;
          // Stops behind the second underscore, so "1_text_" gives skip = 7 and underscores in the
          // payload itself do not matter.
          while (skip < len && underscores < 2)
            if (p[skip++] == '_') ++underscores;
        }
        // Pings (opcode 9) and messages too short to hold a time stamp are not deliveries.
        if (len >= skip + 8 && (f[0] & 0x0F) != 0x9) {
          std::uint64_t sent;
          std::memcpy(&sent, p + skip, 8);
          if (sending && latencies.size() < latencies.capacity())
            latencies.push_back(static_cast<std::uint32_t>((t - sent) / 1000));
          if (sending) ++delivered;
        }
        pos += head + len;
      }
      // Drops the parsed bytes once per round rather than per frame, which would shift the
      // remainder each time.
      c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  };

  for (int i = 0; i < 5000 && opened < clients; ++i) pump(10);
  if (opened < clients) {
    fmt::print(stderr, "vekweb_load: only {} of {} clients opened\n", opened, clients);
    ::kill(pid, SIGKILL);
    return 1;
  }
  ::usleep(500000);  // registration with the hub
  // Taken before any record is sent, so the figure per client is that of idle connections.
  const long rssN = rssKiB(pid);

  // The bus: records with a time stamp, as fast as the link takes them or at the given rate.
  std::atomic<std::uint64_t> records{0};
  std::thread writer([&] {
    std::string payload(payloadSize, 'x');
    std::vector<std::uint8_t> out;
    const std::uint64_t start = nowNs();
    while (!stop) {
      out.clear();
      // At a fixed rate, the number of records that should have gone out by now: 0.5 s at 2000 per
      // second gives 1000, so with 980 sent this round adds 20, and time lost in a blocked write
      // is caught up. At rate 0 each round adds 64.
      const std::uint64_t due =
          rate > 0 ? static_cast<std::uint64_t>(static_cast<double>(nowNs() - start) * 1e-9 *
                                                static_cast<double>(rate))
                   : records + 64;
      while (records < due) {
        std::uint64_t t = nowNs();
        // Overwrites the first 8 bytes in place, which is why the payload size is raised to at
        // least 8.
        std::memcpy(payload.data(), &t, 8);
        auto frame = vek::Frame(vek::Data{"1", "text", vek::Bytes::Copy(payload)},
                                vek::LabelTable::Compact());
        out.insert(out.end(), frame.begin(), frame.end());
        ++records;
      }
      // The bus socket blocks, so a full link holds the writer back, and this sets the pace at
      // rate 0. A write may take just part of the buffer, hence the offset; a failed one ends the
      // thread through stop.
      for (std::size_t off = 0; off < out.size();) {
        ssize_t w = ::write(bus, out.data() + off, out.size() - off);
        if (w <= 0) {
          stop = true;
          break;
        }
        off += static_cast<std::size_t>(w);
      }
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  const double cpu0 = cpuSeconds(pid);
  const std::uint64_t t0 = nowNs();
  // From here pump counts; messages parsed before this or after the flag is cleared are read but
  // left out of the figures.
  sending = true;
  while (nowNs() - t0 < static_cast<std::uint64_t>(seconds * 1e9)) pump(50);
  sending = false;
  const double elapsed = static_cast<double>(nowNs() - t0) * 1e-9;
  const double cpu1 = cpuSeconds(pid);
  stop = true;
  // Keep reading so that the writer is not stuck on a full link while it stops.
  for (int i = 0; i < 20; ++i) pump(10);
  ::shutdown(bus, SHUT_RDWR);
  // The shutdown makes a write still blocked on the bus fail, so the thread leaves its loop;
  // SIGPIPE is ignored, so that failure does not kill the tool.
  writer.join();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::rmdir(www.c_str());

  std::sort(latencies.begin(), latencies.end());
  // Picks the sample at rank q of the sorted list, rounded down: of 1001 samples, q = 0.5 takes
  // index 500. Microseconds become milliseconds.
  auto pct = [&](double q) {
    if (latencies.empty()) return 0.0;
    return static_cast<double>(
               latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]) /
           1000.0;
  };
  // Summed over the clients: one record that reaches 10 clients counts as 10 deliveries.
  const double perSec = static_cast<double>(delivered) / elapsed;
  fmt::print(
      "clients={} mode={} payload={}B rate={}: records/s={:.0f} deliveries/s={:.0f} "
      "cpu/delivery={:.3f}us latency p50={:.2f}ms p99={:.2f}ms rss0={}KiB rss/client={:.2f}KiB\n",
      clients, mux ? "mux" : "route", payloadSize,
      rate == 0 ? std::string("max") : std::to_string(rate),
      static_cast<double>(records.load()) / elapsed, perSec,
      delivered ? (cpu1 - cpu0) * 1e6 / static_cast<double>(delivered) : 0.0, pct(0.5), pct(0.99),
      rss0, clients ? static_cast<double>(rssN - rss0) / clients : 0.0);
  return 0;
}
