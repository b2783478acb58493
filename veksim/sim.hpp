// The simulated bus: TCP listeners and outgoing connections as links, each served by the bus
// library's reader and writer; records routed to the simulated devices; counters, the trace of
// frames and the load sender. Everything runs as coroutines on one io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veksim/config.hpp"

namespace veksim {

struct LoadOptions {
  bool on = false;
  std::uint64_t frames = 0;  // per link; 0: until the link closes
  std::size_t payloadSize = 16;
  std::string route = "1";
  std::string type = "raw";
  double rate = 0;  // frames per second per link; 0: as fast as the link takes them
};

struct Options {
  Config config;
  bool stats = false;      // one summary line per second on standard output
  std::string trace;       // JSON line per received record: "" off, "-" standard output, or a file
  bool traceTx = false;    // also trace records sent
  double badRate = 0;      // probability of a malformed frame before each frame sent
  std::uint64_t seed = 1;  // of the malformed-frame choice
  LoadOptions load;        // load mode: frames as fast as possible instead of devices
};

struct Counters {
  std::uint64_t links = 0;     // open now
  std::uint64_t rx = 0;        // records received
  std::uint64_t tx = 0;        // records queued for sending
  std::uint64_t dropped = 0;   // records not sent because a link's queue was full
  std::uint64_t unrouted = 0;  // records for a route without a device
  std::uint64_t injected = 0;  // malformed frames sent
  std::uint64_t loadSent = 0;  // load frames sent
};

class Sim {
 public:
  Sim(boost::asio::io_context& io, Options options);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Opens the listeners, starts devices, outgoing connections and the summary. Returns an error
  // text when a listener cannot be opened or the trace file cannot be written.
  std::string Start();
  // Addresses the listeners are bound to (the ports chosen for port 0).
  std::vector<boost::asio::ip::tcp::endpoint> Bound() const;
  Counters Count() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace veksim
