// UDP load client for the CoAP gateway: keeps a number of CoAP GET requests outstanding for a
// while and reports requests per second and the latency distribution.
//
//   vekcoap_load PORT PATH OUTSTANDING SECONDS [non]
//
// PATH is the Uri-Path ("1.3.4/temp"); "non" sends NonConfirmable requests (default Confirmable).
// Prints one line: requests=N lost=N rate=R/s p50=Xus p90=Xus p99=Xus max=Xus
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vekcoap/coap_message.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Empty segments are dropped, so "/1.3.4//temp" gives "1.3.4" and "temp". After the last segment,
// start becomes the size plus one, which ends the loop.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT PATH OUTSTANDING SECONDS [non]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int outstanding = std::max(1, std::atoi(argv[3]));
  const double seconds = std::atof(argv[4]);
  const bool non = argc > 5 && std::strcmp(argv[5], "non") == 0;

  coap::Message m;
  m.type = non ? coap::NonConfirmable : coap::Confirmable;
  m.code = coap::GET;
  m.token = "lt";
  m.SetValues(coap::UriPath, split(argv[2]));
  // The request is encoded once and each send changes only its message ID. All requests share one
  // token, so replies are told apart by that ID.
  std::vector<std::uint8_t> wire = *coap::Encode(m);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Asks for a 4 MiB receive buffer, so that a burst of replies can wait in the kernel while this
  // single thread works through it.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and recv
  // takes datagrams from that peer only.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }

  // Both tables have one slot for each 16-bit message ID. They are static because the time points
  // are too many to put on the stack comfortably.
  static std::array<Clock::time_point, 65536> sentAt;
  static std::array<bool, 65536> inFlight{};
  std::uint16_t nextId = 0;
  int flying = 0;
  auto send = [&] {
    // The counter wraps from 65535 to 0 and IDs are then used again.
    const std::uint16_t id = nextId++;
    // Bytes 2 and 3 of a CoAP header hold the message ID, high byte first: 0x1234 is stored as
    // 0x12, 0x34.
    wire[2] = std::uint8_t(id >> 8);
    wire[3] = std::uint8_t(id);
    inFlight[id] = true;
    sentAt[id] = Clock::now();
    ++flying;
    ::send(fd, wire.data(), wire.size(), 0);
  };

  const auto start = Clock::now();
  const auto warm = start + std::chrono::milliseconds(500);
  const auto end =
      warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::uint32_t> lat;  // microseconds, after the warm-up
  lat.reserve(4'000'000);
  long lost = 0;
  auto lastScan = start;
  for (int i = 0; i < outstanding; ++i) send();
  std::uint8_t buf[2048];
  for (;;) {
    auto now = Clock::now();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    // The timeout keeps the loop turning when no replies come, so the end time and the scan for
    // lost requests are still reached.
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n >= 4) {
        const std::uint16_t id = std::uint16_t(buf[2] << 8 | buf[3]);
        // A duplicate reply, or one for a request already counted as lost, finds the flag cleared
        // and is ignored. Otherwise flying would drop twice for one request.
        if (inFlight[id]) {
          inFlight[id] = false;
          --flying;
          now = Clock::now();
          // Requests sent during the first half second are answered and replaced as usual but
          // leave no sample.
          if (sentAt[id] >= warm)
            lat.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt[id]).count()));
          // One reply releases one new request, which holds the number outstanding steady.
          send();
        }
      }
    }
    now = Clock::now();
    // The scan visits all 65536 slots, so it runs at most about every 100 ms and not after each
    // reply.
    if (now - lastScan > std::chrono::milliseconds(100)) {
      lastScan = now;
      for (int id = 0; id < 65536; ++id) {
        if (inFlight[id] && now - sentAt[id] > std::chrono::seconds(1)) {
          inFlight[id] = false;
          --flying;
          ++lost;
        }
      }
      while (flying < outstanding) send();
    }
  }
  const double measured = std::chrono::duration<double>(end - warm).count();
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) -> std::uint32_t {
    if (lat.empty()) return 0;
    // Relies on the sort above. With 10 samples p50 is index 5, the sixth smallest; the bound
    // keeps the index inside the vector.
    return lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * double(lat.size())))];
  };
  std::printf("requests=%zu lost=%ld rate=%.0f/s p50=%uus p90=%uus p99=%uus max=%uus\n", lat.size(),
              lost, double(lat.size()) / measured, pct(0.50), pct(0.90), pct(0.99),
              lat.empty() ? 0 : lat.back());
  return 0;
}
