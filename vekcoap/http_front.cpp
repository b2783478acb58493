// The HTTP front end.
#include "vekcoap/http_front.hpp"

#include <algorithm>

#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekcoap/channel_path.hpp"
#include "vekcoap/log_text.hpp"
#include "webserver/answers.hpp"
#include "webserver/router.hpp"

namespace vekcoap {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view textType = "text/plain; charset=UTF-8";
constexpr std::string_view jsonType = "application/json; charset=UTF-8";
constexpr std::string_view xmlType = "application/xml; charset=UTF-8";

constexpr std::uint32_t formatXml = 41;
constexpr std::uint32_t formatJson = 50;

// The longest Uri-Path value a CoAP message may carry.
constexpr std::size_t maxPathValue = 255;

void answer(web::Context& context, http::status status, Answer form) {
  context.Text(status, form.contentType, std::move(form.body));
}

void countRequest(Counters& counters, boost::beast::string_view method) {
  const auto& known = httpMethods();
  for (std::size_t i = 0; i < known.size() && i < counters.httpRequests.size(); ++i)
    if (known[i] == std::string_view(method.data(), method.size())) {
      ++counters.httpRequests[i];
      return;
    }
}

}  // namespace

const std::vector<std::string>& httpMethods() {
  static const std::vector<std::string> m{"CONNECT", "DELETE",   "GET", "HEAD",  "OPTIONS", "PATCH",
                                          "POST",    "PROPFIND", "PUT", "TRACE", "REPORT"};
  return m;
}

std::uint8_t httpMethodCOAPCode(std::string_view method) {
  if (method == "GET") return coap::GET;
  if (method == "POST") return coap::POST;
  if (method == "PUT") return coap::PUT;
  if (method == "DELETE") return coap::DELETE;
  return 0;
}

Answer replyAnswer(const coap::Message& reply) {
  switch (reply.Uint(coap::ContentFormat).value_or(0)) {
    case formatXml:
      return {std::string(xmlType), web::XmlString(reply.payload)};
    case formatJson:
      return {std::string(jsonType), web::JsonString(reply.payload) + "\n"};
    default:
      return {std::string(textType), reply.payload};
  }
}

Answer timeoutAnswer() {
  return {std::string(jsonType), web::JsonString("Not Found") + "\n"};
}

web::Handler handleHTTP(Gateway& gateway) {
  return [&gateway](web::Context& context) { return httpRequest(gateway, context); };
}

boost::asio::awaitable<void> httpRequest(Gateway& gateway, web::Context& context) {
  const auto& request = context.Req();
  const auto method = request.method_string();
  coap::Message message;
  message.type = coap::NonConfirmable;
  message.code = httpMethodCOAPCode(std::string_view(method.data(), method.size()));
  message.messageID = gateway.nextID();
  countRequest(gateway.metrics.counters, method);
  message.payload = request.body();
  // The catch-all starts at the root, so its text is the whole path; the router has decoded
  // it already, joining an encoded "/" with the real ones: the request's own target is split.
  auto path = web::TargetPath(std::string_view(request.target().data(), request.target().size()));
  auto values = path ? SplitHttpPath(*path) : std::nullopt;
  if (!values) {  // the router lets no such path through
    context.Message(http::status::bad_request);
    co_return;
  }
  message.SetValues(coap::UriPath, *values);
  std::string route = TakeChannel(message);
  // A longer path value would make a message no device may accept.
  const auto& options = message.options;
  if (std::any_of(options.begin(), options.end(), [](const coap::Option& option) {
        return option.number == coap::UriPath && option.value.size() > maxPathValue;
      })) {
    context.Message(http::status::uri_too_long);
    co_return;
  }
  if (gateway.settings.verbose) vek::Log(HttpRequestLine(message, route));
  const std::uint16_t id = message.messageID;
  vek::Bytes packet = EncodeOrDie(message);
  gateway.udpAdr.SetHttp(route);
  // A named record: g++ 12 destroys a braced temporary passed to a coroutine twice.
  vek::Data td{std::move(route), std::string(vek::LabelTable::Compact().Label(vek::TypCoap)),
               std::move(packet)};
  // Waiting for the link or for room on it is bounded like the wait for the reply.
  const auto deadline = Clock::now() + replyTimeout;
  const bool sent = co_await gateway.bus.Put(std::move(td), deadline);
  Counters& counters = gateway.metrics.counters;
  if (sent) {
    auto result = co_await vek::Select(replyTimeout, gateway.coapCh[id]);
    if (auto* reply = std::get_if<1>(&result)) {
      // The router parsed it already; it cannot fail here.
      auto parsed = coap::Parse(reply->span());
      if (parsed) {
        answer(context, http::status::ok, replyAnswer(*parsed));
        co_return;
      }
    }
    ++counters.timeouts;
  } else {
    ++counters.httpDropped;
  }
  vek::Print("\ncoap timeout\n");
  answer(context, http::status::not_found, timeoutAnswer());
}

}  // namespace vekcoap
