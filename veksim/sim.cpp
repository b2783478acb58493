// The simulated bus: its server, its client links and the devices on its routes.
#include "veksim/sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>

#include "vek/bus_open.hpp"
#include "vek/chan.hpp"
#include "vek/codec.hpp"
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vek/utf8.hpp"
#include "veksim/devices.hpp"
#include "veksim/frames.hpp"

namespace veksim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Accepts and dials TCP connections and turns each into a numbered link, whose records go by route
// to a device and whose answers return through the link's send queue. acceptLoop and connectLoop
// hand a socket to serveLink, which registers it in State::links, passes each record to
// handleRecord and removes the entry when the link ends. Device ticks reach the same queues
// through Deliver; in load mode loadSender writes straight to the socket instead. The coroutines
// share one State without locks, so whatever touches it must run on the thread that runs the
// io_context.
struct LinkEntry {
  std::string name;
  vek::Chan<vek::Data> out;
  bool writable = false;  // false for load links: the load sender is their only writer
};

// Wall-clock seconds for the trace and the devices. Pacing and tickers use steady_clock instead,
// which does not jump when the system time is set.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Completion of every task: they handle their own errors, so an exception is a fault.
constexpr vek::FatalOnException fault{"veksim: fault"};

}  // namespace

// Each coroutine holds a StatePtr, so the State can outlive the Sim until the last of them is
// gone.
struct Sim::State : std::enable_shared_from_this<Sim::State> {
  State(asio::io_context& i, Options o) : io(i), opt(std::move(o)) {}
  ~State() {
    // Standard output is only borrowed for the trace, so it stays open.
    if (trace && trace != stdout) std::fclose(trace);
  }

  asio::io_context& io;
  Options opt;
  std::vector<std::unique_ptr<Device>> devices;
  // Non-owning pointers into devices; the unique_ptrs there keep the addresses valid when the
  // vector grows.
  std::map<std::string, Device*, std::less<>> byRoute;
  std::map<LinkId, LinkEntry> links;
  // Ids only count up, so a late answer to a closed link cannot reach a newer one.
  LinkId nextLink = 1;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  Counters c;
  std::FILE* trace = nullptr;

  // Does nothing without a trace file. Each line is flushed at once, so the file can be followed
  // while the simulator runs.
  void Trace(std::string_view dir, LinkId link, const vek::Data& td) {
    if (!trace) return;
    nlohmann::json j = {{"t", unixNow()},
                        {"dir", dir},
                        {"link", link},
                        {"ch", td.Ch},
                        {"typ", td.Typ},
                        {"len", td.Payload.size()},
                        {"hex", vek::Hex(td.Payload.span())}};
    // The text is added only for valid UTF-8; "hex" has the bytes in either case. A payload of FF
    // 00 gives "hex": "FF 00" and no "text".
    if (vek::ValidUtf8(td.Payload.view())) j["text"] = std::string(td.Payload.view());
    // The replace handler matters for the route and type strings: with the default one, dump
    // throws on invalid UTF-8.
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), trace);
    std::fflush(trace);
  }

  // Queues a record for one link without waiting; a full queue drops it (counted).
  void Offer(LinkId id, const vek::Data& td) {
    // An unknown or closed link and a load link count as dropped, just like a full queue.
    auto it = links.find(id);
    if (it == links.end() || !it->second.writable) {
      ++c.dropped;
      return;
    }
    // A copy goes into the queue, because td is still traced below and Deliver offers the same
    // record to other links.
    vek::Data copy = td;
    if (it->second.out.TrySend(copy)) {
      ++c.tx;
      if (opt.traceTx) Trace("tx", id, td);
    } else {
      ++c.dropped;
    }
  }

  void Deliver(const Outgoing& o) {
    if (o.link != allLinks) {
      Offer(o.link, o.td);
      return;
    }
    // Load links are left out here, so that a broadcast does not count them as dropped.
    std::vector<LinkId> ids;
    for (auto& [id, e] : links)
      if (e.writable) ids.push_back(id);
    for (LinkId id : ids) Offer(id, o.td);
  }
};

namespace {

using StatePtr = std::shared_ptr<Sim::State>;

// The write side of a link as the bus library's writer sees it. It puts a malformed frame before
// a frame now and then when asked to, and it keeps a failed write from ending the process: the
// simulator serves many links, so a peer that went away only closes its own link.
class LinkStream : public std::enable_shared_from_this<LinkStream> {
 public:
  using executor_type = tcp::socket::executor_type;

  LinkStream(std::shared_ptr<tcp::socket> s, StatePtr st, LinkId id)
      : sock_(std::move(s)),
        st_(std::move(st)),
        id_(id),
        injector_(st_->opt.badRate, st_->opt.seed + id) {}

  executor_type get_executor() { return sock_->get_executor(); }

  // Writes from the first buffer of the sequence only. A stream may write less than it was given,
  // and the composed write then calls again with the rest.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [self = shared_from_this()](auto handler, asio::const_buffer b) {
          self->start(std::move(handler), b);
        },
        token, asio::const_buffer(*asio::buffer_sequence_begin(bufs)));
  }

 private:
  template <class Handler>
  void start(Handler h, asio::const_buffer b) {
    // After a failure each write is reported as complete, so the writer empties its queue without
    // touching the socket. The handler is posted because an asio operation must not call it from
    // inside the initiating call.
    if (dead_) {
      asio::post(sock_->get_executor(),
                 [h = std::move(h), n = b.size()]() mutable { std::move(h)(error_code{}, n); });
      return;
    }
    // The injector is asked only between frames; a malformed frame put in after a partial write
    // would split a good one.
    const std::vector<std::uint8_t>* bad = atBoundary_ ? injector_.Next() : nullptr;
    if (!bad) {
      writeSome(std::move(h), b);
      return;
    }
    ++st_->c.injected;
    // The bytes must live until async_write has finished, so the lambda holds this copy. The
    // caller's buffer b stays valid meanwhile because its handler has not run yet.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(*bad);
    asio::async_write(
        *sock_, asio::buffer(*copy),
        [self = shared_from_this(), copy, h = std::move(h), b](error_code ec, std::size_t) mutable {
          if (ec) {
            self->fail(ec);
            std::move(h)(error_code{}, b.size());
            return;
          }
          self->writeSome(std::move(h), b);
        });
  }

  template <class Handler>
  void writeSome(Handler h, asio::const_buffer b) {
    sock_->async_write_some(
        b, [self = shared_from_this(), h = std::move(h), b](error_code ec, std::size_t n) mutable {
          // The error goes to fail() and the writer is told that all bytes went out, so it never
          // sees a failed write.
          if (ec) {
            self->fail(ec);
            n = b.size();
          } else if (n > 0) {
            // A zero byte ends a frame. If the socket takes 6 bytes of a 10-byte frame, the sixth
            // is not zero, and the other 4 go out without an injection between them.
            self->atBoundary_ = static_cast<const std::uint8_t*>(b.data())[n - 1] == 0;
          }
          std::move(h)(error_code{}, n);
        });
  }

  // Logs and shuts down once. Shutting down both directions also ends the pending read, so
  // serveLink leaves its loop and closes the socket itself.
  void fail(error_code ec) {
    if (dead_) return;
    dead_ = true;
    vek::Logf("veksim: link {}: write failed, closing it: {}", id_, ec.message());
    error_code ignore;
    sock_->shutdown(tcp::socket::shutdown_both, ignore);
  }

  std::shared_ptr<tcp::socket> sock_;
  StatePtr st_;
  LinkId id_;
  Injector injector_;
  bool atBoundary_ = true;
  bool dead_ = false;
};

asio::awaitable<void> sendToOrigin(StatePtr st, LinkId id, vek::Data td) {
  auto it = st->links.find(id);
  if (it == st->links.end() || !it->second.writable) {
    ++st->c.dropped;
    co_return;
  }
  // A handle of its own, so that nothing in the map is used across the wait below.
  vek::Chan<vek::Data> out = it->second.out;
  // Traced before the send, which moves the record away. A record whose link closes during the
  // wait is therefore traced and counted as dropped.
  if (st->opt.traceTx) st->Trace("tx", id, td);
  if (co_await out.SendUnlessClosed(std::move(td)))
    ++st->c.tx;
  else
    ++st->c.dropped;  // the link closed meanwhile
}

asio::awaitable<void> handleRecord(StatePtr st, LinkId id, vek::Data td) {
  // Counted and traced before the route lookup, so records without a device show up too.
  ++st->c.rx;
  st->Trace("rx", id, td);
  auto it = st->byRoute.find(td.Ch);
  if (it == st->byRoute.end()) {
    ++st->c.unrouted;
    co_return;
  }
  // Answers to the sender wait for room in its queue (back-pressure on that link only); anything
  // for other links is offered without waiting.
  for (Outgoing& o : it->second->OnRecord(id, td, unixNow())) {
    if (o.link == id)
      co_await sendToOrigin(st, id, std::move(o.td));
    else
      st->Deliver(o);
  }
}

asio::awaitable<void> loadSender(StatePtr st, std::shared_ptr<tcp::socket> sock, LinkId id) {
  const LoadOptions& lo = st->opt.load;
  LoadEncoder enc(lo.route, vek::LabelTable::Full().Code(lo.type), lo.payloadSize);
  Injector injector(st->opt.badRate, st->opt.seed + id);
  constexpr std::size_t chunk = 256 * 1024;
  std::vector<std::uint8_t> buf;
  // Reserved once; clear() keeps the capacity for later rounds.
  buf.reserve(chunk + enc.MaxFrame() + 64);
  asio::steady_timer pace(sock->get_executor());
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0, injected = 0;
  while (lo.frames == 0 || sent < lo.frames) {
    // All bits set stands for no limit when the number of frames is endless.
    std::uint64_t limit = lo.frames == 0 ? ~std::uint64_t{0} : lo.frames - sent;
    if (lo.rate > 0) {
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Frames due are reckoned from the start, so a delay is caught up. At a rate of 100 after
      // 0.25 s, 26 are due: with 20 sent the limit is 6, with 26 sent it waits 1 ms. The added 1
      // makes the first frame due at once.
      auto due = static_cast<std::uint64_t>(lo.rate * elapsed) + 1;
      if (due <= sent) {
        pace.expires_after(1ms);
        co_await pace.async_wait(asio::use_awaitable);
        continue;
      }
      limit = std::min(limit, due - sent);
    }
    buf.clear();
    std::size_t n = enc.Fill(buf, chunk, limit, injector.Active() ? &injector : nullptr);
    error_code ec;
    co_await asio::async_write(*sock, asio::buffer(buf),
                               asio::redirect_error(asio::use_awaitable, ec));
    // The failed batch is not counted. The socket is left to serveLink, which closes it when the
    // link ends.
    if (ec) break;
    sent += n;
    st->c.loadSent += n;
    // The injector's count is a running total, so only the growth since the last batch is added:
    // from 7 to 9 adds 2.
    st->c.injected += injector.Injected() - injected;
    injected = injector.Injected();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  vek::Printf("veksim: link {}: load sent {} frames in {:.3f} s ({:.0f} frames/s)\n", id, sent,
              secs, secs > 0 ? static_cast<double>(sent) / secs : 0.0);
}

// Owns a link from its id to the closing of its socket. The entry leaves the map before the last
// queued records are handled, so answers to them count as dropped instead of waiting on a queue of
// an ended link.
asio::awaitable<void> serveLink(StatePtr st, std::shared_ptr<tcp::socket> sock, std::string name) {
  const LinkId id = st->nextLink++;
  error_code ignore;
  sock->set_option(tcp::no_delay(true), ignore);
  // The one-slot channel is a placeholder; while writable is false, nothing is sent to it.
  LinkEntry entry{name, vek::Chan<vek::Data>(1), false};
  // Under load the load sender alone writes to the socket and the link's writer stays idle.
  vek::Link in = st->opt.load.on ? vek::Link(sock, vek::LabelTable::Full())
                                 : vek::Link(sock, std::make_shared<LinkStream>(sock, st, id),
                                             vek::LabelTable::Full());
  if (st->opt.load.on) {
    // Runs beside this coroutine, which goes on reading, so records are still counted and the end
    // of the link is noticed.
    asio::co_spawn(st->io, loadSender(st, sock, id), fault);
  } else {
    entry.out = in.Out();
    entry.writable = true;
  }
  // From here on devices can reach the link, so the entry must be complete by now.
  st->links.emplace(id, entry);
  ++st->c.links;
  vek::Printf("veksim: link {} open: {}\n", id, name);

  for (;;) {
    auto ev = co_await vek::Select(std::nullopt, in.In(), in.Done());
    if (std::holds_alternative<vek::Closed>(ev)) break;  // the link has ended
    // The next record is taken only after this one is handled, so a wait for queue room also holds
    // back reading.
    if (auto* td = std::get_if<1>(&ev)) co_await handleRecord(st, id, std::move(*td));
  }
  // The reader queues every record before the link ends; those still count.
  st->links.erase(id);
  while (auto td = in.In().TryReceive()) co_await handleRecord(st, id, std::move(*td));
  in.Close();
  // Told after the drain, so no device gets a record from this link after LinkGone.
  for (auto& d : st->devices) d->LinkGone(id);
  --st->c.links;
  sock->close(ignore);
  vek::Printf("veksim: link {} closed: {}\n", id, name);
}

asio::awaitable<void> acceptLoop(StatePtr st, std::shared_ptr<tcp::acceptor> acc) {
  asio::steady_timer pause(st->io);
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor in ~Sim completes the accept with this error, which ends the loop.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: report, wait a little, keep accepting.
      vek::Logf("veksim: accept failed: {}", ec.message());
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The peer may already be gone; the link is then served under the plain name and ends by
    // itself.
    auto remote = s.remote_endpoint(ec);
    std::string name =
        ec ? std::string("accepted")
           : fmt::format("accepted from {}:{}", remote.address().to_string(), remote.port());
    // Spawned rather than awaited, so that accepting goes on while the link is open.
    asio::co_spawn(st->io, serveLink(st, std::make_shared<tcp::socket>(std::move(s)), name), fault);
  }
}

asio::awaitable<void> connectLoop(StatePtr st, Endpoint ep) {
  constexpr auto minDelay = 200ms, maxDelay = 5000ms;
  auto delay = std::chrono::milliseconds(minDelay);
  bool reported = false;
  asio::steady_timer wait(st->io);
  const std::string where = ToString(ep);
  for (;;) {
    // A new socket for each attempt; the previous one may have been used and closed by a link.
    auto sock = std::make_shared<tcp::socket>(st->io);
    error_code ec = co_await vek::Dial(*sock, ep.host, std::to_string(ep.port));
    if (!ec) {
      delay = minDelay;
      reported = false;
      // Awaited, so an endpoint has at most one link at a time and is dialled again after it ends.
      co_await serveLink(st, sock, "connected to " + where);
    } else if (!reported) {
      vek::Logf("veksim: cannot connect to {}: {}; retrying", where, ec.message());
      reported = true;
    }
    wait.expires_after(delay);
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Failed attempts are followed by waits of 200, 400, 800, 1600, 3200 and then 5000 ms.
    delay = std::min(delay * 2, std::chrono::milliseconds(maxDelay));
  }
}

// The first tick comes one period after the start. The raw pointer stays valid because st owns the
// device.
asio::awaitable<void> deviceTicker(StatePtr st, Device* d, std::chrono::milliseconds period) {
  asio::steady_timer t(st->io);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    // A late tick is not made up for: the device keeps its period from now on.
    next = std::max(next + period, std::chrono::steady_clock::now());
    for (const Outgoing& o : d->Tick(unixNow())) st->Deliver(o);
  }
}

asio::awaitable<void> summary(StatePtr st) {
  asio::steady_timer t(st->io);
  Counters last;
  std::uint64_t seconds = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Counted from a fixed time instead of from now, so the seconds do not drift.
    next += 1s;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    ++seconds;
    const Counters& c = st->c;
    if (st->opt.stats) {
      // Rates are differences to the previous second: rx 120 after 100 prints 120 (20/s).
      std::string line = fmt::format("veksim: {} s | links {} | rx {} ({}/s) | tx {} ({}/s)",
                                     seconds, c.links, c.rx, c.rx - last.rx, c.tx, c.tx - last.tx);
      if (st->opt.load.on)
        line += fmt::format(" | load {} ({}/s)", c.loadSent, c.loadSent - last.loadSent);
      line += fmt::format(" | dropped {} | unrouted {} | malformed sent {}\n", c.dropped,
                          c.unrouted, c.injected);
      vek::Print(line);
    }
    // Logged even when the summary line is off.
    if (c.dropped != last.dropped)
      vek::Logf("veksim: {} records dropped in the last second: a link's queue was full",
                c.dropped - last.dropped);
    last = c;
  }
}

}  // namespace

Sim::Sim(asio::io_context& io, Options options)
    : st_(std::make_shared<State>(io, std::move(options))) {}

// Only ends accepting. Open links and tickers hold the State themselves and go on while the
// io_context runs.
Sim::~Sim() {
  for (auto& a : st_->acceptors) {
    error_code ignore;
    a->close(ignore);
  }
}

// Everything that can fail comes before the first co_spawn, so an error return leaves no coroutine
// behind.
std::string Sim::Start() {
  State& s = *st_;
  if (s.opt.trace == "-") {
    s.trace = stdout;
  } else if (!s.opt.trace.empty()) {
    s.trace = std::fopen(s.opt.trace.c_str(), "w");
    if (!s.trace) return fmt::format("cannot write the trace file {}", s.opt.trace);
  }

  for (const Endpoint& ep : s.opt.config.listen) {
    error_code ec;
    tcp::resolver resolver(s.io);
    auto results = resolver.resolve(ep.host, std::to_string(ep.port), tcp::resolver::passive, ec);
    if (ec || results.empty())
      return fmt::format("cannot listen on {}: {}", ToString(ep), ec ? ec.message() : "no address");
    auto acc = std::make_shared<tcp::acceptor>(s.io);
    // Only the first resolved address is used, even if the host name has several.
    tcp::endpoint at = results.begin()->endpoint();
    acc->open(at.protocol(), ec);
    // Must come before bind to have an effect. Each step is skipped after an error, so ec keeps
    // the first failure.
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(at, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("cannot listen on {}: {}", ToString(ep), ec.message());
    // Asked from the socket, because for port 0 the system picks the port.
    auto bound = acc->local_endpoint();
    vek::Printf("veksim: listening on {}\n", ToString({bound.address().to_string(), bound.port()}));
    s.acceptors.push_back(acc);
  }

  if (s.opt.load.on) {
    vek::Printf("veksim: load mode: {} frames of {} bytes per link on route {} as {}{}\n",
                s.opt.load.frames ? std::to_string(s.opt.load.frames) : std::string("endless"),
                s.opt.load.payloadSize, s.opt.load.route, s.opt.load.type,
                s.opt.load.rate > 0 ? fmt::format(" at {} frames/s", s.opt.load.rate) : "");
  } else {
    for (const DeviceConfig& d : s.opt.config.devices) {
      auto dev = MakeDevice(d);
      vek::Printf("veksim: device on {}: {}\n", dev->Route(), dev->Describe());
      // If a route is repeated, the later device gets its records.
      s.byRoute[dev->Route()] = dev.get();
      s.devices.push_back(std::move(dev));
    }
  }
  if (s.opt.badRate > 0)
    vek::Printf("veksim: a malformed frame before {:.4g} % of the frames sent\n",
                s.opt.badRate * 100);

  for (auto& acc : s.acceptors) asio::co_spawn(s.io, acceptLoop(st_, acc), fault);
  for (const Endpoint& ep : s.opt.config.connect) asio::co_spawn(s.io, connectLoop(st_, ep), fault);
  // Devices without a period only answer records. In load mode the list is empty.
  for (auto& d : s.devices)
    if (auto p = d->Period()) asio::co_spawn(s.io, deviceTicker(st_, d.get(), *p), fault);
  asio::co_spawn(s.io, summary(st_), fault);
  return "";
}

// A closed acceptor gives an error here and is left out.
std::vector<tcp::endpoint> Sim::Bound() const {
  std::vector<tcp::endpoint> out;
  for (auto& a : st_->acceptors) {
    error_code ec;
    auto e = a->local_endpoint(ec);
    if (!ec) out.push_back(e);
  }
  return out;
}

// Copies without a lock, so while the io_context runs this belongs on its thread.
Counters Sim::Count() const {
  return st_->c;
}

}  // namespace veksim
