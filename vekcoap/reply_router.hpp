// The reply router: opens the bus link and hands every CoAP reply from the bus to its requester.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vek/link.hpp"
#include "vekcoap/gateway.hpp"

namespace vekcoap {

// Connects to the bus server at `turl`:`tport`, starts the link tasks and routes records for the
// life of the process. Failing to connect, or losing the link, is fatal.
boost::asio::awaitable<void> handleVek(Gateway& gateway);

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
std::optional<Datagram> routeRecord(Gateway& gateway, const vek::Data& td);

// Sends replies through the listener, many per system call, in order, without waiting. Returns
// the replies left when the socket's send buffer is full. A reply that cannot be sent for any
// other reason is reported and the others still go.
std::span<const Datagram> sendDatagrams(boost::asio::ip::udp::socket& listener,
                                        std::span<const Datagram> out);

// Sends every reply, in order: while the send buffer is full it waits until the socket can be
// written again, and other tasks run meanwhile. The router takes no record from the bus while it
// waits, so the wait holds back the link rather than dropping replies. It needs no deadline: the
// kernel empties the buffer on its own, whatever the clients do.
boost::asio::awaitable<void> sendAll(boost::asio::ip::udp::socket& listener,
                                     std::span<const Datagram> out);

}  // namespace vekcoap
