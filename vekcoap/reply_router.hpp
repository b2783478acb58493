// The reply router: opens the bus link and hands every CoAP reply from the bus to its requester.
#pragma once

#include "vekcoap/gateway.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vekcoap {

// Connects to the bus server at host:port, starts the link tasks and routes records for the life
// of the process. Failing to connect, or losing the link, is fatal.
boost::asio::awaitable<void> handleVek(std::shared_ptr<Gateway> g, std::string host,
                                       std::int64_t port);

// Routes one record from the bus: a CoAP reply goes as a datagram to the route's CoAP requester,
// or to the reply queue of its Message ID when the route carries the HTTP mark.
void routeRecord(Gateway& g, const vek::Data& td);

}  // namespace vekcoap
