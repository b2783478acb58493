// Opening the bus link and starting its tasks.
#include "vekweb/links.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>

#include "shell/shell.hpp"
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vekweb/metrics.hpp"
#include "vekweb/state.hpp"
#include "vekweb/web_server.hpp"

namespace vekweb {

namespace asio = boost::asio;

// Connects the gateway to its bus over TCP or a serial port and then serves the web side on top of
// that link. The two openers, tcp and sercom, log a failure and return 1 before any task is
// started. On success both pass their stream to startLink, which publishes the link's channels,
// spawns the watcher and returns what handleWeb returns. From then on the end of the link ends the
// program.
bool StandardBaud(long long baud) {
  static constexpr std::array<long long, 16> speeds{
      50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  return std::find(speeds.begin(), speeds.end(), baud) != speeds.end();
}

// Both ways of ending give 1, so a link closed without a write error also counts as a failure.
int linkEnded(const vek::LinkEnded& e, std::string_view what) {
  if (e.how == vek::LinkEnd::WriteError)
    vek::Log(e.ec.message());
  else
    vek::Logf("VEK link {} closed: the gateway stops", what);
  return 1;
}

// Parameters are taken by value because the coroutine outlives the startLink call that spawns it.
asio::awaitable<void> watchLink(vek::Link link, std::string what) {
  vek::LinkEnded e = co_await link.Ended();
  vek::Exit(linkEnded(e, what));
}

namespace {

template <class Stream>
int startLink(asio::io_context& io, std::shared_ptr<Stream> s, std::string what) {
  vek::Link link(s, vek::LabelTable::Compact());
  tdGetCh = link.In();
  tdPutCh = link.Out();
  // Has to precede the spawn below, which moves `what` away.
  linkForMetrics(link, what);
  asio::co_spawn(io, watchLink(link, std::move(what)), asio::detached);
  return handleWeb(io, shell::GetBool("tls"));
}

}  // namespace

int tcp(asio::io_context& io) {
  const std::string host = shell::GetString("turl");
  const std::string port = std::to_string(shell::GetInt("tport"));
  const std::string address = fmt::format("{}:{}", host, shell::GetInt("tport"));
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port, ec);
  auto sock = std::make_shared<asio::ip::tcp::socket>(io);
  // Tries the endpoints in turn until one connects; a failed resolve skips this and is reported by
  // the same branch.
  if (!ec) asio::connect(*sock, endpoints, ec);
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
  // Refused before the device is opened, so 14400 never reaches the port; it also keeps the cast
  // to unsigned lossless.
  if (!StandardBaud(baud)) {
    vek::Logf("open {}: unsupported baud rate {}", dev, baud);
    return 1;
  }
  auto port = std::make_shared<asio::serial_port>(io);
  boost::system::error_code ec;
  port->open(dev, ec);
  // Each setting is tried only while `ec` is clear, so the first error is the one logged.
  if (!ec) port->set_option(asio::serial_port::baud_rate(static_cast<unsigned>(baud)), ec);
  if (!ec) port->set_option(asio::serial_port::character_size(8), ec);
  if (!ec) port->set_option(asio::serial_port::parity(asio::serial_port::parity::none), ec);
  if (!ec) port->set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one), ec);
  if (!ec)
    port->set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none), ec);
  if (ec) {
    vek::Logf("open {}: {}", dev, ec.message());
    return 1;
  }
  vek::Printf("VEK on serial:{}, baud: {} ", dev, baud);
  return startLink(io, port, "device " + dev);
}

}  // namespace vekweb
