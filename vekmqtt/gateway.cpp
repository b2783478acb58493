// The gateway shared by the three modes: signals, forwarding tasks, client and device mode's one
// link, metrics, and the event loop.
#include "vekmqtt/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <utility>

#include "vek/chan.hpp"
#include "vek/log.hpp"
#include "vekmqtt/metrics.hpp"
#include "webserver/metrics_endpoint.hpp"

namespace vekmqtt {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// After its link has ended, client and device mode wait this long without a completed
// publication before they give up on what is still queued.
constexpr auto drainIdle = 10s;

// On an interrupt or terminate signal every open link says goodbye and the process ends with
// status 0, without waiting for queued publications or link writes.
asio::awaitable<void> onSignal(Gateway* g) {
  asio::signal_set signals(g->io, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  for (const auto& [link, text] : g->closing) vek::Print(text + "\n");
  if (std::size_t n = g->mqtt.Unsent()) vek::Logf("{} queued publications not sent", n);
  vek::Exit(0);
}

}  // namespace

void fatal(std::string_view text) {
  vek::Log(text);
  vek::Exit(1);
}

std::unique_ptr<LinkSeries> Gateway::trackLink(std::string name, const vek::Link& link) {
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

void Gateway::addClosing(const void* link, std::string text) {
  closing.emplace_back(link, std::move(text));
}

void Gateway::removeClosing(const void* link) {
  std::erase_if(closing, [link](const auto& e) { return e.first == link; });
}

asio::awaitable<void> forward(Gateway* g, vek::Chan<vek::Data> tdGetCh) {
  ++g->forwarders;
  for (;;) {
    std::optional<vek::Data> record = tdGetCh.TryReceive();
    if (!record) {
      // Most links are idle most of the time: the queue keeps no storage while it waits, and the
      // wait is the queue's own operation, without a coroutine frame of its own.
      tdGetCh.Trim();
      auto [ec, next] = co_await tdGetCh.AsyncReceive(asio::as_tuple(asio::use_awaitable));
      if (ec == vek::ChanErrc::closed) break;  // closed and drained
      if (ec) throw boost::system::system_error(ec);
      record.emplace(std::move(next));
    }
    co_await g->mqtt.Publish(*record);
  }
  --g->forwarders;
}

asio::awaitable<void> runOneLink(Gateway* g, vek::Link link, Topics topics, std::string closingText,
                                 std::string linkName) {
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

void run(const GatewaySettings& s, asio::awaitable<void> (*mode)(Gateway*)) {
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

}  // namespace vekmqtt
