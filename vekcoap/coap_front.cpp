// The CoAP front end.
#include "vekcoap/coap_front.hpp"

#include "vekcoap/channel_path.hpp"
#include "vekcoap/log_text.hpp"

#include "vek/log.hpp"
#include "vek/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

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

// Splits ":5683" into host and port text at the last colon.
std::pair<std::string, std::string> splitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), ""};
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, std::string(addr.substr(colon + 1))};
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

}  // namespace

asio::awaitable<std::string> handleCoapInput(std::shared_ptr<Gateway> g, std::string network,
                                             std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto [host, port] = splitHostPort(addr);
  error_code ec;
  udp::resolver resolver(ex);
  auto eps = co_await resolver.async_resolve(host, port, udp::resolver::passive,
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fmt::format("listen {} {}: {}", network, addr, ec.message());
  auto sock = std::make_shared<udp::socket>(ex);
  if (auto err = openSocket(*sock, eps); !err.empty())
    co_return fmt::format("listen {} {}: {}", network, addr, err);
  g->listener = sock;
  vek::Logf("Accepts CoAP requests on port {}\n", addr);

  std::array<std::uint8_t, maxDatagram> buf;
  asio::steady_timer pause(ex);
  for (;;) {
    udp::endpoint from;
    std::size_t n = co_await sock->async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!temporary(ec)) co_return fmt::format("read {} {}: {}", network, addr, ec.message());
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(ex, coapReceived(g, vek::Bytes::Copy(std::span(buf.data(), n)), from),
                   FatalOnException{});
  }
}

asio::awaitable<void> coapReceived(std::shared_ptr<Gateway> g, vek::Bytes data, udp::endpoint u) {
  auto m = coap::Parse(data.span());
  if (!m) {
    vek::Logf("Error parsing {}", m.error().message());
    co_return;
  }
  std::string route = TakeChannel(*m);
  if (g->verbose) vek::Log(CoapRequestLine(*m, route, u));
  g->udpAdr.SetUdp(route, u);
  vek::Data td{std::move(route), std::string(vek::TypLabel(vek::TypCoap)), EncodeOrDie(*m)};
  const auto id = m->messageID;
  if (!co_await g->bus.Put(std::move(td), Clock::now() + replyTimeout))
    vek::Logf("CoAP request dropped, bus link {}: MessageID={} from {}",
              g->bus.Up() ? "busy" : "not up", id, EndpointText(u));
}

}  // namespace vekcoap
