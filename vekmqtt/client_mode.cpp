// Client mode: one TCP link to a bus server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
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

constexpr auto dialTimeout = 30s;

// Connects to the bus server, giving up after dialTimeout.
asio::awaitable<error_code> dial(Gateway* g, tcp::socket& sock, const LinkSettings& l) {
  tcp::resolver resolver(g->io);
  auto [ec, endpoints] = co_await resolver.async_resolve(l.turl, std::to_string(l.tport),
                                                         asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer deadline(g->io, dialTimeout);
  deadline.async_wait([&sock, timedOut](error_code e) {
    if (e) return;
    *timedOut = true;
    error_code ignored;
    sock.close(ignored);
  });
  co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  if (*timedOut) co_return asio::error::timed_out;
  co_return ec;
}

asio::awaitable<void> clientMode(Gateway* g) {
  const GatewaySettings& s = g->settings;
  Topics topics = setTopics(s.topics, false);
  std::string address = fmt::format("{}:{}", s.link.turl, s.link.tport);
  auto sock = std::make_shared<tcp::socket>(g->io);
  error_code ec = co_await dial(g, *sock, s.link);
  if (ec) fatal(fmt::format("connect to tcp://{}: {}", address, ec.message()));
  sock->set_option(tcp::socket::keep_alive(true), ec);
  vek::Printf("vek client connected to tcp://{} ", address);
  co_await runOneLink(g, vek::Link(sock, vek::LabelTable::Full()), std::move(topics),
                      "Closing client", "tcp://" + address);
}

}  // namespace

void client(const GatewaySettings& s) {
  run(s, clientMode);
}

}  // namespace vekmqtt
