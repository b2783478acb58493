// Texts of the gateway's diagnostic lines: quoted path lists, token lists, addresses.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vekcoap/coap_message.hpp"

namespace vekcoap {

// A double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other ASCII
// controls and for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for unprintable characters.
std::string Quote(std::string_view s);
// ["a" "b"]: each value quoted, blank-separated, in square brackets.
std::string QuotedList(const std::vector<std::string>& values);
// [a b]
std::string PlainList(const std::vector<std::string>& values);
// The token bytes as decimal numbers: [1 2 255].
std::string TokenList(std::string_view token);
// host:port, an IPv6 address in square brackets with its zone; an IPv4-mapped address as IPv4.
std::string EndpointText(const boost::asio::ip::udp::endpoint& endpoint);

// "CoAP request: path=..., vek.ch=%s  from %v" (path after the route was taken out).
std::string CoapRequestLine(const coap::Message& message, std::string_view route,
                            const boost::asio::ip::udp::endpoint& from);
// "HTTP request: path=..., vek.ch=%s".
std::string HttpRequestLine(const coap::Message& message, std::string_view route);
// "CoAP response: ... to %v\n\r"; requester absent prints as <nil>.
std::string CoapResponseLine(const coap::Message& message,
                             const std::optional<boost::asio::ip::udp::endpoint>& requester);

}  // namespace vekcoap
