// The CoAP front end.
#include "vekcoap/coap_front.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "vek/bus_open.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekcoap/channel_path.hpp"
#include "vekcoap/log_text.hpp"

namespace vekcoap {

namespace {

namespace ip = boost::asio::ip;
using ip::udp;

// Errors after which the next read may well succeed (an ICMP error reported on the socket, a
// short shortage of buffers, an interruption).
bool temporary(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == asio::error::timed_out ||
         ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Binds the first endpoint that works, IPv6 first and dual-stack, as a wildcard listener should.
std::string openSocket(udp::socket& sock, const udp::resolver::results_type& eps) {
  error_code last = asio::error::host_not_found;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : eps) {
      const auto ep = e.endpoint();
      if (ep.address().is_v6() != (pass == 0)) continue;
      error_code ec;
      sock.open(ep.protocol(), ec);
      if (!ec && ep.address().is_v6()) sock.set_option(ip::v6_only(false), ec);
      if (!ec) sock.bind(ep, ec);
      if (!ec) return {};
      last = ec;
      error_code ignored;
      sock.close(ignored);
    }
  }
  return last.message();
}

// Reads the datagrams waiting on a socket, up to `batch` per system call, each cut at
// maxDatagram bytes.
class Receiver {
 public:
  static constexpr int batch = 32;

  Receiver() {
    for (int i = 0; i < batch; ++i) {
      iov_[i] = {bufs_[i].data(), maxDatagram};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Number of datagrams read; 0 when none waits; -errno on an error (left to the next read).
  int Receive(int fd) {
    for (int i = 0; i < batch; ++i) {
      msgs_[i].msg_hdr.msg_name = &from_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
      msgs_[i].msg_hdr.msg_flags = 0;
    }
    for (;;) {
      int n = ::recvmmsg(fd, msgs_.data(), batch, MSG_DONTWAIT, nullptr);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -errno;
    }
  }

  std::span<const std::uint8_t> Data(int i) const {
    return {bufs_[i].data(), std::min<std::size_t>(msgs_[i].msg_len, maxDatagram)};
  }

  udp::endpoint From(int i) const {
    udp::endpoint ep;
    const std::size_t len = std::min<std::size_t>(msgs_[i].msg_hdr.msg_namelen, ep.capacity());
    std::memcpy(ep.data(), &from_[i], len);
    ep.resize(len);
    return ep;
  }

 private:
  std::array<std::array<std::uint8_t, maxDatagram>, batch> bufs_{};
  std::array<iovec, batch> iov_{};
  std::array<mmsghdr, batch> msgs_{};
  std::array<sockaddr_storage, batch> from_{};
};

// Full batches read before other tasks get their turn.
constexpr int maxRounds = 8;
constexpr int receiveBuffer = 4 << 20;

// The part of a datagram's handling that waits: for the link, or for room on it. (g++ 12
// miscompiles a co_await inside an if condition: the result is taken into a variable first.)
asio::awaitable<void> putLater(std::shared_ptr<Gateway> g, vek::Data td, std::uint16_t id,
                               udp::endpoint u) {
  const auto deadline = Clock::now() + replyTimeout;
  const bool sent = co_await g->bus.Put(std::move(td), deadline);
  if (sent) co_return;
  ++g->counters.coapDropped;
  vek::Logf("CoAP request dropped, bus link {}: MessageID={} from {}",
            g->bus.Up() ? "busy" : "not up", id, EndpointText(u));
}

}  // namespace

asio::awaitable<std::string> handleCoapInput(std::shared_ptr<Gateway> g, std::string network,
                                             std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto hostPort = vek::SplitHostPort(addr);
  if (!hostPort)
    co_return fmt::format("listen {} {}: {}", network, addr, hostPort.error().message());
  const std::string host(hostPort->host), port(hostPort->port);
  error_code ec;
  udp::resolver resolver(ex);
  auto eps = co_await resolver.async_resolve(host, port, udp::resolver::passive,
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fmt::format("listen {} {}: {}", network, addr, ec.message());
  auto sock = std::make_shared<udp::socket>(ex);
  if (auto err = openSocket(*sock, eps); !err.empty())
    co_return fmt::format("listen {} {}: {}", network, addr, err);
  sock->non_blocking(true, ec);
  // Room for bursts while the gateway is busy (the kernel caps it at its own maximum).
  sock->set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  g->listener = sock;
  vek::Logf("Accepts CoAP requests on port {}\n", addr);

  // The first datagram of a wake-up through the socket's own read (which also keeps track of the
  // readiness the kernel reports only once); those queued behind it many per system call.
  std::array<std::uint8_t, maxDatagram> first;
  Receiver rx;
  asio::steady_timer pause(ex);
  for (;;) {
    udp::endpoint from;
    std::size_t n = co_await sock->async_receive_from(
        asio::buffer(first), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!temporary(ec)) co_return fmt::format("read {} {}: {}", network, addr, ec.message());
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    coapReceived(g, std::span(first.data(), n), from);
    for (int round = 0; round < maxRounds; ++round) {
      const int k = rx.Receive(sock->native_handle());
      for (int i = 0; i < k; ++i) coapReceived(g, rx.Data(i), rx.From(i));
      if (k < Receiver::batch) break;  // empty, or an error the next read reports
    }
  }
}

void coapReceived(std::shared_ptr<Gateway> g, std::span<const std::uint8_t> data,
                  const udp::endpoint& u) {
  auto m = coap::Parse(data);
  if (!m) {
    vek::Logf("Error parsing {}", m.error().message());
    return;
  }
  std::string route = TakeChannel(*m);
  if (g->verbose) vek::Log(CoapRequestLine(*m, route, u));
  g->counters.CoapRequest(m->code);
  g->udpAdr.SetUdp(route, u);
  vek::Data td{std::move(route), std::string(vek::LabelTable::Compact().Label(vek::TypCoap)),
               EncodeOrDie(*m)};
  if (g->bus.TryPut(td)) return;
  auto ex = g->ex;
  const std::uint16_t id = m->messageID;
  udp::endpoint from = u;
  asio::co_spawn(ex, putLater(std::move(g), std::move(td), id, from), taskFailed);
}

}  // namespace vekcoap
