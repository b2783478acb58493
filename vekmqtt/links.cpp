// vekmqtt's links in server, client and device mode, and their forwarding tasks.
#include "vekmqtt/links.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "vek/chan.hpp"
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vek/metrics.hpp"
#include "vekmqtt/link_table.hpp"
#include "vekmqtt/metrics.hpp"
#include "vekmqtt/serial_device.hpp"
#include "webserver/metrics_endpoint.hpp"
#include "webserver/server.hpp"

namespace vekmqtt {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// After its link has ended, client and device mode wait this long without a completed
// publication before they give up on what is still queued.
constexpr auto drainIdle = 10s;
// Pause after a failed accept (out of descriptors, for example) before accepting again.
constexpr auto acceptPause = 100ms;
constexpr auto dialTimeout = 30s;

[[noreturn]] void fatal(std::string_view text) {
  vek::Log(text);
  vek::Exit(1);
}

// One link's series, while metrics are on; they go when the link has closed.
struct LinkSeries {
  std::string name;
  vek::Link link;
  vek::metrics::Registry::Registration series;
};

struct Gateway {
  explicit Gateway(GatewaySettings s) : settings(std::move(s)), mqtt(io.get_executor(), tdPutChs) {}

  bool metricsOn() const { return !settings.metrics.empty(); }
  std::unique_ptr<LinkSeries> trackLink(std::string name, const vek::Link& link) {
    auto m = std::make_unique<LinkSeries>(LinkSeries{std::move(name), link, {}});
    if (metricsOn()) {
      LinkSeries* p = m.get();
      m->series = registry.Add([p](vek::metrics::Exposition& e) {
        const auto in = p->link.In(), out = p->link.Out();
        const auto frames = p->link.Frames();
        vek::metrics::AddLink(e, p->name, p->link.Counters(), !p->link.End(),
                              {{"read", in.size(), in.capacity()},
                               {"write", out.size(), out.capacity()},
                               {"broker", frames.size(), frames.capacity()}});
      });
    }
    return m;
  }

  void addClosing(const void* link, std::string text) {
    closing.emplace_back(link, std::move(text));
  }
  void removeClosing(const void* link) {
    std::erase_if(closing, [link](const auto& e) { return e.first == link; });
  }

  GatewaySettings settings;
  asio::io_context io;
  LinkTable tdPutChs;
  MqttSide mqtt;
  // Closing texts of the links whose forwarding task runs, printed on a signal.
  std::vector<std::pair<const void*, std::string>> closing;
  std::size_t forwarders = 0;
  vek::metrics::Registry registry;
  std::shared_ptr<web::Server> metricsServer;  // when `metrics` is set
  vek::metrics::Registry::Registration mqttSeries;
  // Client and device mode: the one link, which the health check wants up.
  std::optional<vek::Link> oneLink;
};

// On an interrupt or terminate signal every open link says goodbye and the process ends with
// status 0, without waiting for queued publications or link writes.
asio::awaitable<void> onSignal(Gateway* g) {
  asio::signal_set signals(g->io, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  for (const auto& [link, text] : g->closing) vek::Print(text + "\n");
  if (std::size_t n = g->mqtt.Unsent()) vek::Logf("{} queued publications not sent", n);
  vek::Exit(0);
}

// The forwarding task of one link: publishes every record the link delivers. It ends once the
// link's record queue has been closed and drained, so nothing read before the end is lost.
asio::awaitable<void> forward(Gateway* g, vek::Chan<vek::Data> tdGetCh) {
  ++g->forwarders;
  while (std::optional<vek::Data> td = co_await tdGetCh.Receive()) co_await g->mqtt.Publish(*td);
  --g->forwarders;
}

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

// Client and device mode after the link is open: start the link and the MQTT side, forward until
// the link ends, publish what it delivered, and end the program.
template <class Stream>
asio::awaitable<void> runOneLink(Gateway* g, std::shared_ptr<Stream> stream, Topics topics,
                                 std::string closingText, std::string linkName) {
  vek::Link link(stream, vek::LabelTable::Full());
  g->tdPutChs.Add(link.Id(), link.Frames());
  g->oneLink = link;
  auto series = g->trackLink(std::move(linkName), link);
  // Records the link delivers meanwhile wait in its record queue.
  co_await g->mqtt.Init(g->settings.mqtt, std::move(topics));
  g->addClosing(link.Id(), std::move(closingText));
  asio::co_spawn(g->io, forward(g, link.In()), vek::FatalOnException{});

  vek::LinkEnded end = co_await link.Ended();
  // From now on messages from the broker go nowhere: nothing is written to a link that has ended.
  g->tdPutChs.Remove(link.Id());
  if (end.how == vek::LinkEnd::WriteError) fatal(end.ec.message());
  // The forwarding task publishes what was read before the end, then ends.
  link.Close();
  asio::steady_timer tick(g->io);
  auto progress = std::make_pair(g->mqtt.Completed(), g->mqtt.Unsent());
  auto since = std::chrono::steady_clock::now();
  while (g->forwarders > 0 || g->mqtt.Unsent() > 0) {
    auto now = std::chrono::steady_clock::now();
    auto p = std::make_pair(g->mqtt.Completed(), g->mqtt.Unsent());
    if (p != progress) {
      progress = p;
      since = now;
    } else if (now - since > drainIdle) {
      vek::Logf("{} publications not sent", g->mqtt.Unsent() + link.In().size());
      break;
    }
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  vek::Exit(0);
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
  co_await runOneLink(g, sock, std::move(topics), "Closing client", "tcp://" + address);
}

asio::awaitable<void> deviceMode(Gateway* g) {
  const GatewaySettings& s = g->settings;
  Topics topics = setTopics(s.topics, false);
  SerialOpen serial = openSerial(g->io.get_executor(), s.link.dev, s.link.baud);
  if (!serial.stream) fatal(serial.error);
  vek::Printf("vek on serial:{}, baud: {} ", s.link.dev, s.link.baud);
  co_await runOneLink(g, serial.stream, std::move(topics), "Closing device",
                      "device " + s.link.dev);
}

[[noreturn]] void run(const GatewaySettings& s, asio::awaitable<void> (*mode)(Gateway*)) {
  // Lives until the process ends: its tasks and the metrics listener refer to it.
  auto* g = new Gateway(s);
  asio::co_spawn(g->io, onSignal(g), vek::FatalOnException{});
  if (g->metricsOn()) {
    g->mqttSeries = g->registry.Add(
        [g](vek::metrics::Exposition& out) { collectMqtt(out, g->mqtt, g->tdPutChs); });
    g->metricsServer = web::ServeMetrics(g->io.get_executor(), s.metrics, g->registry, [g] {
      std::vector<std::string> down;
      if (g->oneLink && g->oneLink->End()) down.push_back("bus link");
      for (auto& d : mqttDown(g->mqtt)) down.push_back(std::move(d));
      return down;
    });
  }
  asio::co_spawn(g->io, mode(g), vek::FatalOnException{});
  g->io.run();
  fatal("event loop ended");
}

}  // namespace

void server(const GatewaySettings& s) {
  run(s, serverMode);
}
void client(const GatewaySettings& s) {
  run(s, clientMode);
}
void device(const GatewaySettings& s) {
  run(s, deviceMode);
}

}  // namespace vekmqtt
