// The CoAP front end: requests from CoAP clients over UDP onto the bus.
#pragma once

#include "vekcoap/gateway.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>

namespace vekcoap {

// Datagrams are read into this many bytes; the rest of a longer one is cut off.
inline constexpr std::size_t maxDatagram = 1500;

// Opens the UDP socket on `addr` (":port", all interfaces, IPv6 and IPv4), makes it the gateway's
// listener, announces it and receives datagrams, each handled by a task of its own. Returns only
// with the text of the error that ended it.
boost::asio::awaitable<std::string> handleCoapInput(std::shared_ptr<Gateway> g,
                                                    std::string network, std::string addr);

// One datagram: parse, take the route, record the sender as the route's requester and put the
// re-encoded request on the bus.
boost::asio::awaitable<void> coapReceived(std::shared_ptr<Gateway> g, vek::Bytes data,
                                          boost::asio::ip::udp::endpoint u);

}  // namespace vekcoap
