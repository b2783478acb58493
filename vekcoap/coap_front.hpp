// The CoAP front end: requests from CoAP clients over UDP onto the bus.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "vekcoap/gateway.hpp"

namespace vekcoap {

// Datagrams are read into this many bytes; the rest of a longer one is cut off.
inline constexpr std::size_t maxDatagram = 1500;

// Opens the gateway's `listener` on `addr` (":port", all interfaces, IPv6 and IPv4), announces it
// and receives datagrams, each handled by coapReceived. Returns only with the text of the error
// that ended it.
boost::asio::awaitable<std::string> handleCoapInput(Gateway& gateway, std::string network,
                                                    std::string addr);

// One datagram: parse, take the route, record the sender as the route's requester and put the
// re-encoded request on the bus. It waits for nothing: when the request cannot go onto the bus at
// once, a task of its own waits for the link.
void coapReceived(Gateway& gateway, std::span<const std::uint8_t> data,
                  const boost::asio::ip::udp::endpoint& u);

}  // namespace vekcoap
