// Answer building and the middleware chain's continuation.
#include "webserver/context.hpp"

#include <fmt/format.h>

#include "webserver/middleware.hpp"
#include "webserver/router.hpp"

namespace web {

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::string_view Context::LogTarget() const {
  if (logTarget_) return *logTarget_;
  return {req_.target().data(), req_.target().size()};
}

void Context::Reply(Response res) {
  for (const auto& f : answerHeaders_) res.insert(f.name_string(), f.value());
  res.version(req_.version());
  res.keep_alive(req_.keep_alive());
  if (req_.method() == http::verb::head && res.body().size() > 0) {
    // The GET answer's headers, its length included, without its body.
    if (res.find(http::field::content_length) == res.end()) res.content_length(res.body().size());
    res.body() = {};
  }
  res_ = std::move(res);
}

void Context::Text(http::status s, std::string_view contentType, std::string body) {
  Response res{s, req_.version()};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = Body::value_type(std::move(body));
  res.prepare_payload();
  Reply(std::move(res));
}

void Context::Message(http::status s, std::string_view text) {
  Text(s, "application/json; charset=UTF-8",
       fmt::format("{{\"message\":\"{}\"}}\n", JsonEscape(text)));
}

void Context::Message(http::status s) {
  Message(s, http::obsolete_reason(s));
}

void Context::NoContent(http::status s) {
  Response res{s, req_.version()};
  res.content_length(0);
  // 204 and 304 must not carry Content-Length; Beast adds none when it is not set.
  if (s == http::status::no_content || s == http::status::not_modified)
    res.erase(http::field::content_length);
  Reply(std::move(res));
}

std::shared_ptr<DeferredLog> Context::DeferLog() {
  if (!deferred_) deferred_ = std::make_shared<DeferredLog>();
  return deferred_;
}

int Context::Status() const {
  if (hijacked_) return hijackStatus_;
  if (res_) return static_cast<int>(res_->result_int());
  return 200;
}

std::string HttpErrorText(http::status s, std::string_view message) {
  return fmt::format("code={}, message={}", static_cast<int>(s), message);
}

// Not a coroutine itself: it hands out the next layer's coroutine, which holds its own copy of
// the rest of the chain (a Next is usually a temporary), and costs no frame of its own.
asio::awaitable<void> Next::operator()(Context& ctx) const {
  if (index < chain->size()) return (*chain)[index](ctx, Next{chain, index + 1, router});
  return router->Dispatch(ctx);
}

}  // namespace web
