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

void answer(web::Context& ctx, http::status s, Answer a) {
  ctx.Text(s, a.contentType, std::move(a.body));
}

void countRequest(Gateway& g, boost::beast::string_view method) {
  const auto& known = httpMethods();
  for (std::size_t i = 0; i < known.size() && i < g.counters.httpRequests.size(); ++i)
    if (known[i] == std::string_view(method.data(), method.size())) {
      ++g.counters.httpRequests[i];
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

web::Handler handleHTTP(std::shared_ptr<Gateway> g) {
  return [g](web::Context& ctx) { return httpRequest(g, ctx); };
}

boost::asio::awaitable<void> httpRequest(std::shared_ptr<Gateway> g, web::Context& ctx) {
  const auto& req = ctx.Req();
  coap::Message m;
  m.type = coap::NonConfirmable;
  m.code =
      httpMethodCOAPCode(std::string_view(req.method_string().data(), req.method_string().size()));
  m.messageID = g->nID.Next();
  countRequest(*g, req.method_string());
  m.payload = req.body();
  // The catch-all starts at the root, so its text is the whole path; the router has decoded
  // it already, joining an encoded "/" with the real ones: the request's own target is split.
  auto path = web::TargetPath(std::string_view(req.target().data(), req.target().size()));
  auto values = path ? SplitHttpPath(*path) : std::nullopt;
  if (!values) {  // the router lets no such path through
    ctx.Message(http::status::bad_request);
    co_return;
  }
  m.SetValues(coap::UriPath, *values);
  std::string route = TakeChannel(m);
  // A longer path value would make a message no device may accept.
  const auto& opts = m.options;
  if (std::any_of(opts.begin(), opts.end(), [](const coap::Option& o) {
        return o.number == coap::UriPath && o.value.size() > maxPathValue;
      })) {
    ctx.Message(http::status::uri_too_long);
    co_return;
  }
  if (g->verbose) vek::Log(HttpRequestLine(m, route));
  const std::uint16_t id = m.messageID;
  vek::Bytes packet = EncodeOrDie(m);
  g->udpAdr.SetHttp(route);
  // A named record: g++ 12 destroys a braced temporary passed to a coroutine twice.
  vek::Data td{std::move(route), std::string(vek::LabelTable::Compact().Label(vek::TypCoap)),
               std::move(packet)};
  // Waiting for the link or for room on it is bounded like the wait for the reply.
  const auto deadline = Clock::now() + replyTimeout;
  const bool sent = co_await g->bus.Put(std::move(td), deadline);
  if (sent) {
    auto r = co_await vek::Select(replyTimeout, g->coapCh[id]);
    if (auto* reply = std::get_if<1>(&r)) {
      // The router parsed it already; it cannot fail here.
      auto parsed = coap::Parse(reply->span());
      if (parsed) {
        answer(ctx, http::status::ok, replyAnswer(*parsed));
        co_return;
      }
    }
    ++g->counters.timeouts;
  } else {
    ++g->counters.httpDropped;
  }
  vek::Print("\ncoap timeout\n");
  answer(ctx, http::status::not_found, timeoutAnswer());
}

}  // namespace vekcoap
