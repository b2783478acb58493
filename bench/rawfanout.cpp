// The machine's ceiling for the bus-to-WebSocket fan-out, beside vekweb and its peer: one thread,
// plain blocking sockets, every record of one bus read framed once and the whole batch written
// to each client with one write. No queues, no per-client state, no bounds: only what the fan-out
// itself costs. Takes vekweb's flags, so bench/vekweb_load drives it like vekweb:
//
//   rawfanout tcp --tport BUS_PORT --hport HTTP_PORT [--www DIR]
//
// Clients on /ws/{gateway}/{type}/{channel} get the records of that route and label, clients on
// /ws/{gateway}/tmux every record as "{channel}_{type}_{payload}".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vek/codec.hpp"
#include "vek/frames.hpp"

namespace {

// The message text comes from errno, so call this straight after the failed socket call, before
// anything else can change errno.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "rawfanout: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Port and address go into the structure in network byte order, hence htons and htonl. Using the
// loopback address keeps both the bus connection and the HTTP listener on this machine.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A write may take only part of the buffer, so this advances and repeats until nothing is left. An
// interrupted call is repeated; other failures return false and the caller drops the client. The
// sockets block, so a client that does not read holds up the whole thread here.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The handshake answer for a request's Sec-WebSocket-Key.
std::string acceptKey(const std::string& key) {
  // The fixed text is the GUID that the WebSocket standard appends to the client's key before
  // hashing. The SHA-1 digest has 20 bytes, which become 28 Base64 characters, so 64 bytes also
  // leave room for the terminating zero. EVP_EncodeBlock does not count that zero in n.
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string header(const std::string& req, const std::string& name) {
  // Requiring the line break in front keeps the name from matching inside a value or the request
  // line. The comparison is case-sensitive. An absent header gives an empty string.
  auto at = req.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // The 3 stands for the carriage return, the line feed and the colon that surround the name in
  // the search text.
  at += name.size() + 3;
  while (at < req.size() && req[at] == ' ') ++at;
  return req.substr(at, req.find("\r\n", at) - at);
}

// The prefix and the payload become one message, so the length covers both. Frames from a server
// carry no mask, so the bytes are copied as they are, and successive calls can pile up frames in
// one buffer.
void appendWsFrame(std::vector<std::uint8_t>& out, const std::uint8_t* p, std::size_t n,
                   const std::string& prefix) {
  const std::size_t len = prefix.size() + n;
  out.push_back(0x81);  // text, final
  // Lengths up to 125 fit in this byte itself. The values 126 and 127 announce a longer length
  // field, so a length of 300 is written as 126, 1, 44.
  if (len < 126) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 65536) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(127);
    // Eight bytes, highest first: 65536 becomes five zeros, a 1 and two zeros.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), p, p + n);
}

struct Client {
  int fd;
  std::string key;  // "{type}/{channel}", or empty for a multiplexed client
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  // Flags are read in name and value pairs after the mode word. A last name without a value is
  // ignored, and a repeated flag keeps its last value.
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  if (argc < 2 || std::string(argv[1]) != "tcp" || !flags.count("--tport") ||
      !flags.count("--hport")) {
    std::fprintf(stderr, "usage: rawfanout tcp --tport BUS_PORT --hport HTTP_PORT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int one = 1;

  int bus = ::socket(AF_INET, SOCK_STREAM, 0);
  auto busAddr = loopback(static_cast<std::uint16_t>(std::atoi(flags["--tport"].c_str())));
  if (::connect(bus, reinterpret_cast<sockaddr*>(&busAddr), sizeof busAddr) != 0) die("bus");
  ::setsockopt(bus, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto httpAddr = loopback(static_cast<std::uint16_t>(std::atoi(flags["--hport"].c_str())));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&httpAddr), sizeof httpAddr) != 0 ||
      ::listen(lfd, 1024) != 0)
    die("listen");

  std::vector<Client> clients;
  std::map<int, std::string> handshakes;  // fd -> request bytes so far
  // The splitter and the buffers live outside the loop: the splitter carries its state from one
  // bus read to the next, and the buffers keep their memory.
  vek::FrameSplitter split;
  std::vector<std::uint8_t> in(1 << 20), decoded;
  std::map<std::string, std::vector<std::uint8_t>> batches;
  std::vector<std::uint8_t> muxBatch;
  char buf[4096];

  for (;;) {
    // The list is rebuilt each round because handshakes come and go. Slots 0 and 1 are the
    // listener and the bus, so handshakes start at 2. Upgraded clients are not polled, and what
    // they send is not read.
    std::vector<pollfd> pfds{{lfd, POLLIN, 0}, {bus, POLLIN, 0}};
    for (const auto& [fd, _] : handshakes) pfds.push_back({fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (pfds[0].revents & POLLIN) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c >= 0) {
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Indexing creates the empty entry. The new socket is not in this round's list, so it is
        // first read in the next one.
        handshakes[c];
      }
    }
    // The loop walks the poll list and not the map, so entries can be erased from the map on the
    // way.
    for (std::size_t i = 2; i < pfds.size(); ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int fd = pfds[i].fd;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        handshakes.erase(fd);
        continue;
      }
      std::string& req = handshakes[fd];
      req.append(buf, static_cast<std::size_t>(n));
      // A request may arrive in pieces; it stays in the map until the blank line that ends its
      // headers has come.
      if (req.find("\r\n\r\n") == std::string::npos) continue;
      const auto sp = req.find(' ');
      // The path lies between the first two spaces: "GET /ws/g/text/1.2 HTTP/1.1" gives
      // "/ws/g/text/1.2".
      const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::vector<std::string> parts;  // "", "ws", gateway, type, channel | ..., "tmux"
      // The leading slash yields an empty first part, so "/ws/g/tmux" has four parts and
      // "/ws/g/text/1.2" has five. The choice of client kind below rests on these counts.
      for (std::size_t at = 0; at != std::string::npos;) {
        const auto next = path.find('/', at);
        parts.push_back(path.substr(at, next == std::string::npos ? next : next - at));
        at = next == std::string::npos ? next : next + 1;
      }
      const std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
          acceptKey(header(req, "Sec-WebSocket-Key")) + "\r\n\r\n";
      // req refers to this map entry, so path and answer have to be built before it is erased.
      handshakes.erase(fd);
      if (!writeAll(fd, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())) {
        ::close(fd);
        continue;
      }
      if (parts.size() == 4 && parts[3] == "tmux")
        clients.push_back({fd, ""});
      else if (parts.size() == 5)
        clients.push_back({fd, parts[3] + "/" + parts[4]});
      else
        ::close(fd);
    }
    // Handshakes come before the bus, so a client that completes its upgrade in this round already
    // gets the batch read below.
    if (!(pfds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    ssize_t n = ::read(bus, in.data(), in.size());
    if (n <= 0) return 0;
    split.Feed({in.data(), static_cast<std::size_t>(n)});
    // Only the contents go. Routes and their allocated memory stay for the next batch.
    for (auto& [_, b] : batches) b.clear();
    muxBatch.clear();
    while (auto ev = split.Next()) {
      if (ev->kind != vek::FrameSplitter::Event::Frame) continue;
      // COBS decoding never yields more bytes than it is given, so the encoded size is enough
      // room.
      decoded.resize(ev->bytes.size());
      const std::size_t len = vek::CobsDecodeInto(ev->bytes, decoded.data());
      if (len < 4) continue;
      auto [td, err] = vek::TDecode(vek::Bytes::Copy(std::span(decoded.data(), len)),
                                    vek::LabelTable::Compact());
      if (err) continue;
      const auto p = td.Payload.span();
      // The key is built in the same form as Client::key. A route gets its entry with its first
      // record, whether or not a client listens to it.
      appendWsFrame(batches[td.Typ + "/" + td.Ch], p.data(), p.size(), "");
      appendWsFrame(muxBatch, p.data(), p.size(), td.Ch + "_" + td.Typ + "_");
    }
    for (std::size_t i = 0; i < clients.size();) {
      // For a route that has had no record yet, the index creates an empty batch, and the client
      // is passed over without a write.
      const auto& out = clients[i].key.empty() ? muxBatch : batches[clients[i].key];
      if (out.empty() || writeAll(clients[i].fd, out.data(), out.size())) {
        ++i;
        continue;
      }
      ::close(clients[i].fd);
      // Erasing moves the next client into position i, so i advances only when the client is kept.
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}
