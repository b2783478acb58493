// The gateway object: the settings read once at start-up and the state its tasks share. Every
// task runs on the one io_context and gets the gateway by reference, so nothing here is locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vek/chan.hpp"
#include "vek/data.hpp"
#include "vek/log.hpp"
#include "vekcoap/bus_link.hpp"
#include "vekcoap/coap_message.hpp"
#include "vekcoap/metrics.hpp"
#include "vekcoap/requesters.hpp"

namespace vekcoap {

using namespace std::chrono_literals;

// Number of reply queues; Message IDs of HTTP requests run 1..maxID-1.
inline constexpr std::uint16_t maxID = 1000;
// How long a request waits for the link, for room on it, and an HTTP request for its reply.
inline constexpr auto replyTimeout = 3s;

struct Settings {
  bool verbose = false;
  std::string cport = "5683";  // taken as text and used as it stands
  std::int64_t hport = 8080;
  std::string turl = "localhost";
  std::int64_t tport = 3001;
  std::string metrics;  // listen address of /metrics and /healthz; empty: off
};

struct Gateway {
  Gateway(boost::asio::any_io_executor executor, Settings settings);

  // `nextID`: the next Message ID of the HTTP front end: 1, 2, ..., 999, 1, ... (0 is never used).
  std::uint16_t nextID();

  boost::asio::any_io_executor executor;
  const Settings settings;
  // Reply queues (hand-over) indexed by the Message ID of an HTTP request.
  std::vector<vek::Chan<vek::Bytes>> coapCh;
  Requesters udpAdr;
  // The CoAP socket, opened by the CoAP front end before the first datagram is read.
  boost::asio::ip::udp::socket listener;
  BusLink bus;
  std::uint16_t nID = 0;
  Metrics metrics;
};

// The encoded message as one shared buffer; a message that cannot be encoded is fatal.
vek::Bytes EncodeOrDie(const coap::Message& message);

// Completion of the gateway's tasks: anything escaping one is logged and ends the process.
inline constexpr vek::FatalOnException taskFailed{"vekcoap task failed"};

}  // namespace vekcoap
