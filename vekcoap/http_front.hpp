// The HTTP front end: every HTTP request becomes a CoAP request on the bus, its reply the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vekcoap/gateway.hpp"
#include "webserver/context.hpp"

namespace vekcoap {

// Largest request body taken; a larger one is answered 413 by the server.
inline constexpr std::size_t maxHttpBody = 64 * 1024;

// The methods the catch-all route is registered for.
const std::vector<std::string>& httpMethods();

// The CoAP request code of an HTTP method (exact, case-sensitive); 0 for any other method.
std::uint8_t httpMethodCOAPCode(std::string_view method);

// The handler of the catch-all route.
web::Handler handleHTTP(Gateway& gateway);

// One HTTP request, from its arrival to its answer.
boost::asio::awaitable<void> httpRequest(Gateway& gateway, web::Context& context);

// The answer to a CoAP reply: content type and body chosen by its Content-Format.
struct Answer {
  std::string contentType;
  std::string body;
};
Answer replyAnswer(const coap::Message& reply);
// The answer after no reply came: "Not Found" as JSON.
Answer timeoutAnswer();

}  // namespace vekcoap
