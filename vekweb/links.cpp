// Opening the bus link and starting its tasks.
#include "vekweb/links.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vek/bus_open.hpp"
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vekweb/gateway.hpp"
#include "vekweb/metrics.hpp"
#include "vekweb/web_server.hpp"

namespace vekweb {

namespace asio = boost::asio;

int linkEnded(const vek::LinkEnded& e, std::string_view what) {
  if (e.how == vek::LinkEnd::WriteError)
    vek::Log(e.ec.message());
  else
    vek::Logf("VEK link {} closed: the gateway stops", what);
  return 1;
}

namespace {

template <class Stream>
int startLink(Gateway& g, std::shared_ptr<Stream> s, std::string what) {
  vek::Link link(s, vek::LabelTable::Compact());
  g.tdGetCh = link.In();
  g.tdPutCh = link.Out();
  linkForMetrics(g, link, what);
  asio::co_spawn(
      g.io,
      vek::WatchLink(link, [what](const vek::LinkEnded& e) { vek::Exit(linkEnded(e, what)); }),
      asio::detached);
  return handleWeb(g);
}

}  // namespace

int tcp(Gateway& g) {
  asio::io_context& io = g.io;
  const std::string host = g.settings.turl;
  const std::string port = std::to_string(g.settings.tport);
  const std::string address = fmt::format("{}:{}", host, g.settings.tport);
  auto sock = std::make_shared<asio::ip::tcp::socket>(io);
  boost::system::error_code ec = vek::DialNow(*sock, host, port);
  if (ec) {
    vek::Logf("dial tcp {}: {}", address, ec.message());
    return 1;
  }
  sock->set_option(asio::ip::tcp::no_delay(true), ec);
  vek::Printf("VEK client connected to tcp://{} ", address);
  return startLink(g, sock, "tcp://" + address);
}

int sercom(Gateway& g) {
  const std::string dev = g.settings.dev;
  const auto baud = g.settings.baud;
  vek::SerialOpen serial = vek::OpenSerial(g.io.get_executor(), dev, baud);
  if (!serial.stream) {
    if (serial.step == "baud")
      vek::Logf("open {}: unsupported baud rate {}", dev, baud);
    else
      vek::Logf("open {}: {}", dev, serial.ec.message());
    return 1;
  }
  vek::Printf("VEK on serial:{}, baud: {} ", dev, baud);
  return startLink(g, serial.stream, "device " + dev);
}

}  // namespace vekweb
