// A CoAP device that answers at once, for measuring the gateway: behind a bus server (it is the
// server the gateway connects to) or reached directly over UDP.
//
//   vekcoap_device bus PORT   listen on 127.0.0.1:PORT, answer every "coap" record on the link
//   vekcoap_device udp PORT   answer every CoAP datagram on 127.0.0.1:PORT
//
// The reply: Acknowledgement to a Confirmable request (else NonConfirmable), the request's
// Message ID and token, 2.05 Content, Content-Format 0, payload "21.5".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vek/codec.hpp"
#include "vek/frames.hpp"
#include "vekcoap/coap_message.hpp"

namespace {

std::uint16_t portOf(const char* s) {
  return static_cast<std::uint16_t>(std::atoi(s));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The reply to a request's bytes; empty when they are no CoAP message.
std::vector<std::uint8_t> reply(std::span<const std::uint8_t> req) {
  auto m = coap::Parse(req);
  if (!m) return {};
  coap::Message r;
  r.type = m->type == coap::Confirmable ? coap::Acknowledgement : coap::NonConfirmable;
  r.code = coap::Content;
  r.messageID = m->messageID;
  r.token = m->token;
  r.SetUint(coap::ContentFormat, 0);
  r.payload = "21.5";
  return *coap::Encode(r);
}

int runUdp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  std::uint8_t buf[1500];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    auto r = reply({buf, static_cast<std::size_t>(n)});
    if (!r.empty()) ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int runBus(std::uint16_t port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    vek::FrameSplitter split;
    std::vector<std::uint8_t> in(1 << 16), packet, frame, out;
    std::vector<std::uint8_t> decoded;
    for (;;) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      split.Feed({in.data(), static_cast<std::size_t>(n)});
      out.clear();
      while (auto ev = split.Next()) {
        if (ev->kind != vek::FrameSplitter::Event::Frame) continue;
        decoded.resize(ev->bytes.size());
        std::size_t len = vek::CobsDecodeInto(ev->bytes, decoded.data());
        if (len < 4) continue;
        auto [td, err] = vek::TDecode(vek::Bytes::Copy(std::span(decoded.data(), len)),
                                      vek::LabelTable::Compact());
        if (err || td.Typ != "coap") continue;
        auto r = reply(td.Payload.span());
        if (r.empty()) continue;
        vek::EncodeFrame(vek::Data{td.Ch, "coap", vek::Bytes::Copy(std::span(r))},
                         vek::LabelTable::Compact(), packet, frame);
        out.insert(out.end(), frame.begin(), frame.end());
      }
      // All answers to one read in one write, as a device behind a fast bus server would.
      for (std::size_t done = 0; done < out.size();) {
        ssize_t w = ::write(fd, out.data() + done, out.size() - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "udp") == 0) return runUdp(portOf(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "bus") == 0) return runBus(portOf(argv[2]));
  std::fprintf(stderr, "usage: %s bus|udp PORT\n", argv[0]);
  return 2;
}
