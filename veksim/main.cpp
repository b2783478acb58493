// veksim: a simulated vek bus with devices, for trying the gateways without hardware, for tests,
// and as the load source of the benchmarks. `veksim count` measures a load stream.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "vek/bus_open.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "veksim/config.hpp"
#include "veksim/frames.hpp"
#include "veksim/sim.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace veksim;

// Runs either a simulated bus or, as `count`, a client that measures a load stream. For the
// simulator, command-line options are laid over the loaded or built-in configuration and checked
// before Sim starts on a single io_context, where it runs until a signal arrives. For `count`, a
// coroutine fills a shared CountResult, which runCount prints once the event loop has returned.
// Bad arguments or configuration end with status 2, a failed start or a failed count with 1.
nlohmann::json ToJson(const Config& c) {
  nlohmann::json j;
  // Set as an array up front so that an empty list is printed as [] and not as null.
  j["listen"] = nlohmann::json::array();
  for (auto& e : c.listen) j["listen"].push_back(ToString(e));
  j["connect"] = nlohmann::json::array();
  for (auto& e : c.connect) j["connect"].push_back(ToString(e));
  j["devices"] = nlohmann::json::array();
  for (auto& d : c.devices) {
    nlohmann::json o = {{"route", d.route}};
    if (std::holds_alternative<EchoConfig>(d.kind)) {
      o["device"] = "echo";
    } else if (auto* r = std::get_if<ReadingsConfig>(&d.kind)) {
      o["device"] = "readings";
      o["format"] = FormatLabel(r->format);
      o["period_ms"] = r->period.count();
      if (!r->name.empty()) o["name"] = r->name;
    } else if (auto* k = std::get_if<CoapConfig>(&d.kind)) {
      o["device"] = "coap";
      o["temp_format"] = k->tempFormat;
      o["observe_ms"] = k->observePeriod.count();
    }
    j["devices"].push_back(o);
  }
  return j;
}

// Written by the coroutine and read by runCount after the loop has ended. `first` is the arrival
// of the first data, so time spent connecting does not lower the rate. If nothing arrives, both
// times keep their equal default values and the duration is 0.
struct CountResult {
  FrameCounter counter;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point first, last;
  bool started = false;
  std::string error;
};

// Reads a load stream until `frames` good frames have arrived, the stream ends or the deadline
// passes.
asio::awaitable<void> countFrames(std::shared_ptr<CountResult> r, Endpoint ep, std::uint64_t frames,
                                  std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  // Used twice: for the pause between connection attempts, and after that for the overall
  // deadline.
  asio::steady_timer timer(ex);
  error_code ec;
  // The sender may still be starting: retry the connection until the deadline.
  for (;;) {
    // At least a short try after the deadline, so that the last error is the peer's.
    const auto left = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(100));
    ec = co_await vek::Dial(sock, ep.host, std::to_string(ep.port), left);
    if (!ec) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The error has to be reported before the pause below, because that wait stores its own
      // result in ec.
      r->error = fmt::format("cannot connect to {}: {}", ToString(ep), ec.message());
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The reads have no time limit of their own. When the deadline passes, closing the socket makes
  // the pending read complete with an error, and that ends the loop.
  timer.expires_at(deadline);
  timer.async_wait([&sock](error_code e) {
    // A cancelled wait reports an error, possibly when the coroutine's frame and sock in it are
    // already gone, so the handler must leave sock alone in that case.
    if (!e) sock.close();
  });
  std::vector<std::uint8_t> buf(1 << 20);
  // Tested only between reads, and a read can hold many frames, so the final count may exceed
  // `frames`. A wish for 0 frames ends without reading.
  while (r->counter.Good() < frames) {
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Both codes follow from the timer closing the socket: a read in progress is aborted, and
      // one started afterwards finds a bad descriptor.
      r->error = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                     ? std::string("deadline passed")
                     : ec.message();
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (!r->started) {
      r->started = true;
      r->first = now;
    }
    r->last = now;
    r->bytes += n;
    r->counter.Feed({buf.data(), n});
  }
  timer.cancel();
}

int runCount(const std::string& connect, std::uint64_t frames, double timeout) {
  auto ep = ParseEndpoint(connect);
  if (auto* err = std::get_if<std::string>(&ep)) {
    vek::Logf("veksim count: {}", *err);
    return 2;
  }
  asio::io_context io;
  auto r = std::make_shared<CountResult>();
  // Converted to whole milliseconds: a timeout of 0.5 becomes 500, and fractions below a
  // millisecond are cut off.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
  asio::co_spawn(io, countFrames(r, std::get<Endpoint>(ep), frames, deadline), asio::detached);
  // Returns when the coroutine and its timer have nothing left to do. Everything runs on this one
  // thread, so the result can then be read without a lock.
  io.run();
  const FrameCounter& c = r->counter;
  // A stream that arrives in a single read has equal first and last times; the rates are then
  // printed as 0 and not divided by zero.
  double secs = std::chrono::duration<double>(r->last - r->first).count();
  vek::Printf(
      "count: {} frames, {} bytes in {:.3f} s: {:.0f} frames/s, {:.1f} MB/s; bad {}, out of "
      "order {}\n",
      c.Good(), r->bytes, secs, secs > 0 ? static_cast<double>(c.Good()) / secs : 0.0,
      secs > 0 ? static_cast<double>(r->bytes) / secs / 1e6 : 0.0, c.Bad(), c.OutOfOrder());
  if (!r->error.empty() && c.Good() < frames) vek::Logf("veksim count: {}", r->error);
  // Malformed frames alone do not fail the run, so a source started with --bad-rate can still give
  // 0. Too few good frames or a break in the sequence give 1.
  return c.Good() >= frames && c.OutOfOrder() == 0 ? 0 : 1;
}

}  // namespace

// The order of the steps matters: the configuration comes first, lists given as options replace
// its lists, --no-listen clears what is left, and only then is the result printed or started.
int main(int argc, char** argv) {
  CLI::App app{
      "veksim: a simulated vek bus with devices, a bus server on TCP and optionally a "
      "bus client (for example of vekmqtt server)."};
  app.set_help_flag("-h,--help", "Print this help and exit");
  std::string configPath;
  std::vector<std::string> listen, connect;
  bool noListen = false, printConfig = false;
  Options opt;
  std::string loadType = "raw";
  app.add_option("--config", configPath,
                 "JSON file with listen, connect and devices (default: built in)");
  app.add_option("--listen", listen,
                 "HOST:PORT to listen on, repeatable (default 127.0.0.1:3000 and :3001)");
  app.add_flag("--no-listen", noListen, "Listen nowhere (with --connect)");
  app.add_option("--connect", connect,
                 "HOST:PORT of a bus server to connect to, repeatable; reconnects");
  app.add_flag("--stats", opt.stats, "Print a one-line summary every second");
  app.add_option("--trace", opt.trace,
                 "Write each received record as a JSON line to FILE ('-': standard output)");
  app.add_flag("--trace-tx", opt.traceTx, "Trace records sent as well");
  app.add_option("--bad-rate", opt.badRate,
                 "Probability (0..1) of a malformed frame before each frame sent")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--seed", opt.seed, "Seed of the malformed-frame choice");
  // The option object is kept because 0 is a valid frame count: only load->count() can tell
  // `--load 0` from no --load at all.
  auto* load = app.add_option(
      "--load", opt.load.frames,
      "Load mode: send N frames to each link as fast as possible (0: until it closes); no devices");
  app.add_option("--load-size", opt.load.payloadSize, "Payload bytes of a load frame")
      ->check(CLI::Range(0, 1 << 20));
  app.add_option("--load-route", opt.load.route, "Route of the load frames");
  app.add_option("--load-type", loadType, "Type label of the load frames");
  app.add_option("--load-rate", opt.load.rate,
                 "Frames per second per link (0: as fast as possible)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--print-config", printConfig, "Print the configuration in use as JSON and exit");

  auto* count = app.add_subcommand("count", "Connect to a load source and measure its frames");
  std::string countFrom;
  std::uint64_t countFramesWanted = 1'000'000;
  double countTimeout = 60;
  count->add_option("--connect", countFrom, "HOST:PORT of the load source")->required();
  count->add_option("--frames", countFramesWanted, "Good frames to wait for");
  count->add_option("--timeout", countTimeout, "Seconds to wait at most")
      ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  // Leaves before any configuration is loaded, so the simulator's options have no effect on a
  // count.
  if (*count) return runCount(countFrom, countFramesWanted, countTimeout);

  if (configPath.empty()) {
    opt.config = DefaultConfig();
  } else {
    auto c = LoadConfig(configPath);
    if (auto* err = std::get_if<std::string>(&c)) {
      vek::Logf("veksim: {}", *err);
      return 2;
    }
    opt.config = std::get<Config>(std::move(c));
  }
  // Parses texts into `out`, replacing its contents. On the first bad text it logs the reason and
  // returns false, with `out` only partly filled, so the caller must give up.
  auto endpoints = [](const std::vector<std::string>& texts, std::vector<Endpoint>& out) {
    out.clear();
    for (auto& t : texts) {
      auto e = ParseEndpoint(t);
      if (auto* err = std::get_if<std::string>(&e)) {
        vek::Logf("veksim: {}", *err);
        return false;
      }
      out.push_back(std::get<Endpoint>(e));
    }
    return true;
  };
  // Skipped when the option was not given, which keeps the configured list. One --listen replaces
  // all configured listeners and does not add to them.
  if (!listen.empty() && !endpoints(listen, opt.config.listen)) return 2;
  if (!connect.empty() && !endpoints(connect, opt.config.connect)) return 2;
  // Comes after the lists are set, so it wins over --listen as well as over the configuration.
  if (noListen) opt.config.listen.clear();
  opt.load.on = load->count() > 0;
  opt.load.type = loadType;
  if (opt.load.on) {
    // The route is checked only in load mode; without --load a bad --load-route passes unnoticed.
    if (auto err = RouteError(opt.load.route); !err.empty()) {
      vek::Logf("veksim: --load-route: {}", err);
      return 2;
    }
  }
  // Placed after the overrides, so it shows what would really be used, and before the check below,
  // so a configuration without endpoints can still be printed.
  if (printConfig) {
    vek::Print(ToJson(opt.config).dump(2) + "\n");
    return 0;
  }
  if (opt.config.listen.empty() && opt.config.connect.empty()) {
    vek::Log("veksim: nothing to listen on and nothing to connect to");
    return 2;
  }

  // A peer that closes while a write is on its way must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  // Takes over the options, so opt must not be read after this. Sim is declared after io and is
  // therefore destroyed before it.
  Sim sim(io, std::move(opt));
  if (auto err = sim.Start(); !err.empty()) {
    vek::Logf("veksim: {}", err);
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait also keeps io.run() from running out of work. The totals are printed and the
  // process is ended from inside the handler.
  signals.async_wait([&sim](error_code ec, int) {
    if (ec) return;
    Counters c = sim.Count();
    vek::Printf("veksim: stopped; rx {} tx {} dropped {} unrouted {} malformed sent {}\n", c.rx,
                c.tx, c.dropped, c.unrouted, c.injected);
    vek::Exit(0);
  });
  io.run();
  return 0;
}
