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
std::string openSocket(udp::socket& socket, const udp::resolver::results_type& endpoints) {
  error_code last = asio::error::host_not_found;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& entry : endpoints) {
      const auto endpoint = entry.endpoint();
      if (endpoint.address().is_v6() != (pass == 0)) continue;
      error_code ec;
      socket.open(endpoint.protocol(), ec);
      if (!ec && endpoint.address().is_v6()) socket.set_option(ip::v6_only(false), ec);
      if (!ec) socket.bind(endpoint, ec);
      if (!ec) return {};
      last = ec;
      error_code ignored;
      socket.close(ignored);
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
      pieces_[i] = {buffers_[i].data(), maxDatagram};
      headers_[i].msg_hdr.msg_iov = &pieces_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Number of datagrams read; 0 when none waits; -errno on an error (left to the next read).
  int Receive(int descriptor) {
    for (int i = 0; i < batch; ++i) {
      headers_[i].msg_hdr.msg_name = &from_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof from_[i];
      headers_[i].msg_hdr.msg_flags = 0;
    }
    for (;;) {
      int count = ::recvmmsg(descriptor, headers_.data(), batch, MSG_DONTWAIT, nullptr);
      if (count >= 0) return count;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -errno;
    }
  }

  std::span<const std::uint8_t> Data(int i) const {
    return {buffers_[i].data(), std::min<std::size_t>(headers_[i].msg_len, maxDatagram)};
  }

  udp::endpoint From(int i) const {
    udp::endpoint from;
    const std::size_t length =
        std::min<std::size_t>(headers_[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &from_[i], length);
    from.resize(length);
    return from;
  }

 private:
  std::array<std::array<std::uint8_t, maxDatagram>, batch> buffers_{};
  std::array<iovec, batch> pieces_{};
  std::array<mmsghdr, batch> headers_{};
  std::array<sockaddr_storage, batch> from_{};
};

// Full batches read before other tasks get their turn.
constexpr int maxRounds = 8;
constexpr int receiveBuffer = 4 << 20;

// The part of a datagram's handling that waits: for the link, or for room on it. (g++ 12
// miscompiles a co_await inside an if condition: the result is taken into a variable first.)
asio::awaitable<void> putLater(Gateway& gateway, vek::Data td, std::uint16_t id, udp::endpoint u) {
  const auto deadline = Clock::now() + replyTimeout;
  const bool sent = co_await gateway.bus.Put(std::move(td), deadline);
  if (sent) co_return;
  ++gateway.metrics.counters.coapDropped;
  vek::Logf("CoAP request dropped, bus link {}: MessageID={} from {}",
            gateway.bus.Up() ? "busy" : "not up", id, EndpointText(u));
}

}  // namespace

asio::awaitable<std::string> handleCoapInput(Gateway& gateway, std::string network,
                                             std::string addr) {
  auto executor = co_await asio::this_coro::executor;
  auto hostPort = vek::SplitHostPort(addr);
  if (!hostPort)
    co_return fmt::format("listen {} {}: {}", network, addr, hostPort.error().message());
  const std::string host(hostPort->host), port(hostPort->port);
  error_code ec;
  udp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, port, udp::resolver::passive,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fmt::format("listen {} {}: {}", network, addr, ec.message());
  udp::socket& listener = gateway.listener;
  if (auto err = openSocket(listener, endpoints); !err.empty())
    co_return fmt::format("listen {} {}: {}", network, addr, err);
  listener.non_blocking(true, ec);
  // Room for bursts while the gateway is busy (the kernel caps it at its own maximum).
  listener.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  vek::Logf("Accepts CoAP requests on port {}\n", addr);

  // The first datagram of a wake-up through the socket's own read (which also keeps track of the
  // readiness the kernel reports only once); those queued behind it many per system call.
  std::array<std::uint8_t, maxDatagram> first;
  Receiver receiver;
  asio::steady_timer pause(executor);
  for (;;) {
    udp::endpoint from;
    std::size_t size = co_await listener.async_receive_from(
        asio::buffer(first), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!temporary(ec)) co_return fmt::format("read {} {}: {}", network, addr, ec.message());
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    coapReceived(gateway, std::span(first.data(), size), from);
    for (int round = 0; round < maxRounds; ++round) {
      const int count = receiver.Receive(listener.native_handle());
      for (int i = 0; i < count; ++i) coapReceived(gateway, receiver.Data(i), receiver.From(i));
      if (count < Receiver::batch) break;  // empty, or an error the next read reports
    }
  }
}

void coapReceived(Gateway& gateway, std::span<const std::uint8_t> data, const udp::endpoint& u) {
  auto message = coap::Parse(data);
  if (!message) {
    vek::Logf("Error parsing {}", message.error().message());
    return;
  }
  std::string route = TakeChannel(*message);
  if (gateway.settings.verbose) vek::Log(CoapRequestLine(*message, route, u));
  gateway.metrics.counters.CoapRequest(message->code);
  gateway.udpAdr.SetUdp(route, u);
  vek::Data td{std::move(route), std::string(vek::LabelTable::Compact().Label(vek::TypCoap)),
               EncodeOrDie(*message)};
  if (gateway.bus.TryPut(td)) return;
  asio::co_spawn(gateway.executor, putLater(gateway, std::move(td), message->messageID, u),
                 taskFailed);
}

}  // namespace vekcoap
