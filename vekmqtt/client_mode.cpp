// Client mode: one TCP link to a bus server.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "vek/bus_open.hpp"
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

// Dials the bus server and hands the socket to runOneLink, which ends the process once the link is
// over, so nothing after that call runs. The settings reference stays valid across the waits
// because run never frees the gateway.
asio::awaitable<void> clientMode(Gateway* g) {
  const GatewaySettings& s = g->settings;
  Topics topics = setTopics(s.topics, false);
  std::string address = fmt::format("{}:{}", s.link.turl, s.link.tport);
  auto sock = std::make_shared<tcp::socket>(g->io);
  error_code ec = co_await vek::Dial(*sock, s.link.turl, std::to_string(s.link.tport));
  if (ec) fatal(fmt::format("connect to tcp://{}: {}", address, ec.message()));
  // The result is not checked: the link goes on even if keep-alive cannot be set.
  sock->set_option(tcp::socket::keep_alive(true), ec);
  vek::Printf("vek client connected to tcp://{} ", address);
  co_await runOneLink(g, vek::Link(sock, vek::LabelTable::Full()), std::move(topics),
                      "Closing client", "tcp://" + address);
}

}  // namespace

// Does not return: run ends the process.
void client(const GatewaySettings& s) {
  run(s, clientMode);
}

}  // namespace vekmqtt
