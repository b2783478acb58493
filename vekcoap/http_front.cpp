// The HTTP front end.
#include "vekcoap/http_front.hpp"

#include "vekcoap/channel_path.hpp"
#include "vekcoap/log_text.hpp"

#include "vek/log.hpp"
#include "vek/types.hpp"
#include "webserver/answers.hpp"
#include "webserver/router.hpp"

#include <algorithm>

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
  web::Response res{s, ctx.Req().version()};
  res.set(http::field::content_type, a.contentType);
  if (ctx.Req().method() == http::verb::head) {
    res.content_length(a.body.size());  // a HEAD answer announces the body but carries none
  } else {
    res.body() = web::Body::value_type(std::move(a.body));
    res.prepare_payload();
  }
  ctx.Reply(std::move(res));
}

// The path of an origin-form target (up to "?" or "#"), each segment percent-decoded; absent on
// a bad escape or a NUL byte.
std::optional<std::string> originPath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  for (;;) {
    auto slash = target.find('/');
    auto seg = web::DecodeSegment(target.substr(0, slash));
    if (!seg) return std::nullopt;
    out += *seg;
    if (slash == std::string_view::npos) return out;
    out += '/';
    target.remove_prefix(slash + 1);
  }
}

}  // namespace

const std::vector<std::string>& httpMethods() {
  static const std::vector<std::string> m{"CONNECT", "DELETE", "GET",   "HEAD",  "OPTIONS", "PATCH",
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
    case formatXml: return {std::string(xmlType), web::XmlString(reply.payload)};
    case formatJson: return {std::string(jsonType), web::JsonString(reply.payload) + "\n"};
    default: return {std::string(textType), reply.payload};
  }
}

Answer timeoutAnswer() { return {std::string(jsonType), web::JsonString("Not Found") + "\n"}; }

web::Handler handleHTTP(std::shared_ptr<Gateway> g) {
  return [g](web::Context& ctx) { return httpRequest(g, ctx); };
}

boost::asio::awaitable<void> httpRequest(std::shared_ptr<Gateway> g, web::Context& ctx) {
  const auto& req = ctx.Req();
  coap::Message m;
  m.type = coap::NonConfirmable;
  m.code = httpMethodCOAPCode(std::string_view(req.method_string().data(), req.method_string().size()));
  m.messageID = g->nID.Next();
  m.payload = req.body();
  std::string path(ctx.Param("*"));
  std::string_view target(req.target().data(), req.target().size());
  if (target.starts_with("//")) {
    // The router reads an origin-form target that starts with "//" as an authority and a path;
    // it is all path.
    auto decoded = originPath(target);
    if (!decoded) {
      ctx.Message(http::status::bad_request);
      co_return;
    }
    path = std::move(*decoded);
  }
  m.SetValues(coap::UriPath, SplitHttpPath(path));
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
  vek::Data td{std::move(route), std::string(vek::TypLabel(vek::TypCoap)), std::move(packet)};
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
  }
  vek::Print("\ncoap timeout\n");
  answer(ctx, http::status::not_found, timeoutAnswer());
}

}  // namespace vekcoap
