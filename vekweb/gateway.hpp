// The web gateway as one object: its settings, read once at start-up, and everything its tasks
// share (the bus queues, the hub, the web server, the counters and the metrics), which they receive
// by reference. Every task runs on the one io_context, so nothing here needs a lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vek/chan.hpp"
#include "vek/data.hpp"
#include "vekweb/hub.hpp"
#include "vekweb/metrics.hpp"
#include "vekweb/ws_conn.hpp"
#include "webserver/server.hpp"

namespace vekweb {

inline constexpr const char* compileDate = "05.07.2020";

inline constexpr std::chrono::seconds writeWait{10};
inline constexpr std::chrono::seconds pongWait{60};
inline constexpr std::chrono::seconds pingPeriod = pongWait * 9 / 10;
inline constexpr std::size_t maxMessageSize = 1024;

// The command line and configuration file as the gateway uses them.
struct Settings {
  bool verbose = false;
  std::string www = "./www";
  std::int64_t hport = 80;
  std::string turl = "localhost";
  std::int64_t tport = 3000;
  std::string dev = "/dev/ttys0";
  std::int64_t baud = 115200;
  bool bline = false;  // per-route endpoint /ws/:gateway/:type/:node/:port
  bool tls = false;
  std::string keypath = ".";
  std::string token;
  std::string tokenfile;
  std::string metrics;  // listen address of /metrics and /healthz; empty: off
};

struct Gateway {
  explicit Gateway(Settings s)
      : settings(std::move(s)),
        server(io.get_executor()),
        ticker(io.get_executor(), WsTimes{pingPeriod, writeWait}) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // One io_context for every task of the program, run by this thread alone.
  boost::asio::io_context io{1};
  const Settings settings;
  // Records from the bus (link reader) and to the bus (link writer).
  vek::Chan<vek::Data> tdGetCh;
  vek::Chan<vek::Data> tdPutCh;
  Hub hub;
  web::Server server;
  // Pings and deadlines of the WebSocket connections.
  Ticker ticker;
  // Messages written to WebSocket clients, for the metrics.
  std::uint64_t deliveries = 0;
  Metrics metrics;
};

}  // namespace vekweb
