// Opening the bus link and starting its tasks.
#include "vekweb/links.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "shell/shell.hpp"
#include "vek/bus_open.hpp"
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vekweb/metrics.hpp"
#include "vekweb/state.hpp"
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
int startLink(asio::io_context& io, std::shared_ptr<Stream> s, std::string what) {
  vek::Link link(s, vek::LabelTable::Compact());
  tdGetCh = link.In();
  tdPutCh = link.Out();
  linkForMetrics(link, what);
  asio::co_spawn(
      io, vek::WatchLink(link, [what](const vek::LinkEnded& e) { vek::Exit(linkEnded(e, what)); }),
      asio::detached);
  return handleWeb(io, shell::GetBool("tls"));
}

}  // namespace

int tcp(asio::io_context& io) {
  const std::string host = shell::GetString("turl");
  const std::string port = std::to_string(shell::GetInt("tport"));
  const std::string address = fmt::format("{}:{}", host, shell::GetInt("tport"));
  auto sock = std::make_shared<asio::ip::tcp::socket>(io);
  boost::system::error_code ec = vek::DialNow(*sock, host, port);
  if (ec) {
    vek::Logf("dial tcp {}: {}", address, ec.message());
    return 1;
  }
  sock->set_option(asio::ip::tcp::no_delay(true), ec);
  vek::Printf("VEK client connected to tcp://{} ", address);
  return startLink(io, sock, "tcp://" + address);
}

int sercom(asio::io_context& io) {
  const std::string dev = shell::GetString("dev");
  const auto baud = shell::GetInt("baud");
  vek::SerialOpen serial = vek::OpenSerial(io.get_executor(), dev, baud);
  if (!serial.stream) {
    if (serial.step == "baud")
      vek::Logf("open {}: unsupported baud rate {}", dev, baud);
    else
      vek::Logf("open {}: {}", dev, serial.ec.message());
    return 1;
  }
  vek::Printf("VEK on serial:{}, baud: {} ", dev, baud);
  return startLink(io, serial.stream, "device " + dev);
}

}  // namespace vekweb
