// Server mode: any number of accepted TCP links.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vekmqtt/gateway.hpp"
#include "vekmqtt/links.hpp"

namespace vekmqtt {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Pause after a failed accept (out of descriptors, for example) before accepting again.
constexpr auto acceptPause = 100ms;

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

// Serves one accepted connection until its link ends: the end of its stream, a failed read or a
// failed write end this connection only. Then it closes the connection and lets its tasks go.
asio::awaitable<void> handleConnection(Gateway* g, tcp::socket s) {
  error_code ec;
  tcp::endpoint peer = s.remote_endpoint(ec);
  static std::uint64_t unnamed = 0;
  std::string id = ec ? fmt::format("connection {}", ++unnamed) : endpointText(peer);
  s.set_option(tcp::socket::keep_alive(true), ec);
  vek::Printf("{}: Got incoming connection\n", id);

  auto sock = std::make_shared<tcp::socket>(std::move(s));
  vek::Link link(sock, vek::LabelTable::Full());
  g->tdPutChs.Add(link.Id(), link.Frames());
  auto series = g->trackLink("tcp://" + id, link);
  g->addClosing(link.Id(), "Closing server");
  asio::co_spawn(g->io, forward(g, link.In()), vek::FatalOnException{});

  vek::LinkEnded end = co_await link.Ended();
  series.reset();
  g->tdPutChs.Remove(link.Id());
  if (end.how == vek::LinkEnd::WriteError) vek::Logf("{}: write failed: {}", id, end.ec.message());
  g->removeClosing(link.Id());
  // The forwarding task publishes what was read before the end, then ends.
  link.Close();
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
  vek::Printf("{}: Connection closed\n", id);
}

tcp::acceptor listenOn(Gateway* g, std::int64_t port) {
  if (port < 0 || port > 65535) fatal(fmt::format("listen tcp :{}: invalid port", port));
  const auto p = static_cast<std::uint16_t>(port);
  tcp::acceptor acc(g->io);
  error_code ec;
  // All local addresses, IPv6 and IPv4 on one socket where the system has IPv6.
  acc.open(tcp::v6(), ec);
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint ep(tcp::v6(), p);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    ec.clear();
    acc.open(tcp::v4(), ec);
    ep = tcp::endpoint(tcp::v4(), p);
  }
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fatal(fmt::format("listen tcp :{}: {}", port, ec.message()));
  return acc;
}

asio::awaitable<void> serverMode(Gateway* g) {
  const GatewaySettings& s = g->settings;
  Topics topics = setTopics(s.topics, true);
  vek::Printf("vek server listen on port {} ", s.link.tport);
  tcp::acceptor acc = listenOn(g, s.link.tport);
  co_await g->mqtt.Init(s.mqtt, topics);
  asio::steady_timer pause(g->io);
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // One failed accept (no descriptors left, a connection reset before it was taken) must
      // not end the server for every other link.
      vek::Logf("accept on port {}: {}", s.link.tport, ec.message());
      pause.expires_after(acceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(g->io, handleConnection(g, std::move(sock)), vek::FatalOnException{});
  }
}

}  // namespace

void server(const GatewaySettings& s) {
  run(s, serverMode);
}

}  // namespace vekmqtt
