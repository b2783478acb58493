// The state the gateway's tasks share.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vek/chan.hpp"
#include "vek/data.hpp"
#include "vek/log.hpp"
#include "vek/metrics.hpp"
#include "vekcoap/bus_link.hpp"
#include "vekcoap/coap_message.hpp"
#include "vekcoap/requesters.hpp"

namespace vek {
class Link;
}

namespace vekcoap {

using namespace std::chrono_literals;

// Number of reply queues; Message IDs of HTTP requests run 1..maxID-1.
inline constexpr std::uint16_t maxID = 1000;
// How long a request waits for the link, for room on it, and an HTTP request for its reply.
inline constexpr auto replyTimeout = 3s;

// The Message ID counter of the HTTP front end: 1, 2, ..., 999, 1, ... (0 is never used).
class MessageIds {
 public:
  std::uint16_t Next();

 private:
  std::mutex m_;
  std::uint16_t nID_ = 0;
};

// Counted for the metrics listener: plain integers, since every task runs on the one io_context.
struct Counters {
  static constexpr std::size_t methods = 5;  // GET, POST, PUT, DELETE, other
  std::array<std::uint64_t, methods> coapRequests{};
  std::array<std::uint64_t, 16> httpRequests{};                     // by place in httpMethods()
  std::array<std::uint64_t, 256> repliesToCoap{}, repliesToHttp{};  // by CoAP code
  std::uint64_t unclaimed = 0;                                      // replies no request waited for
  std::uint64_t timeouts = 0;                      // HTTP requests whose reply did not come in time
  std::uint64_t coapDropped = 0, httpDropped = 0;  // requests the bus link did not take in time
  std::shared_ptr<vek::Link> link;                 // once connected
  std::string linkName;
  void CoapRequest(std::uint8_t code) { ++coapRequests[code >= 1 && code <= 4 ? code - 1 : 4]; }
};

struct Gateway {
  Gateway(boost::asio::any_io_executor ex, bool verbose);

  boost::asio::any_io_executor ex;
  const bool verbose;
  // Reply queues (hand-over) indexed by the Message ID of an HTTP request.
  std::vector<vek::Chan<vek::Bytes>> coapCh;
  Requesters udpAdr;
  // The CoAP socket; set before the first datagram is read.
  std::shared_ptr<boost::asio::ip::udp::socket> listener;
  BusLink bus;
  MessageIds nID;
  Counters counters;
};

// The encoded message as one shared buffer; a message that cannot be encoded is fatal.
vek::Bytes EncodeOrDie(const coap::Message& m);

// Completion of the gateway's tasks: anything escaping one is logged and ends the process.
inline constexpr vek::FatalOnException taskFailed{"vekcoap task failed"};

}  // namespace vekcoap
