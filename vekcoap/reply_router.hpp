// The reply router: opens the bus link and hands every CoAP reply from the bus to its requester.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vek/link.hpp"
#include "vekcoap/gateway.hpp"

namespace vekcoap {

// Connects to the bus server at host:port, starts the link tasks and routes records for the life
// of the process. Failing to connect, or losing the link, is fatal.
boost::asio::awaitable<void> handleVek(std::shared_ptr<Gateway> g, std::string host,
                                       std::int64_t port);

// The end of the bus link: logs why the gateway stops and returns its exit status. There is no
// reconnection, so the gateway would serve nothing from then on; it ends, so that whoever runs it
// can restart it.
int linkEnded(const vek::LinkEnded& e, std::string_view address);

// A reply on its way to a CoAP client.
struct Datagram {
  boost::asio::ip::udp::endpoint to;
  vek::Bytes bytes;
};

// Routes one record from the bus: a CoAP reply for the route's CoAP requester is returned, to be
// sent; one for the HTTP mark goes to the reply queue of its Message ID here.
std::optional<Datagram> routeRecord(Gateway& g, const vek::Data& td);

// Sends replies through the listener, many per system call. A reply that cannot be sent is
// reported and the others still go.
void sendDatagrams(Gateway& g, std::span<const Datagram> out);

}  // namespace vekcoap
