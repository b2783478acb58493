// One request as the handlers and middleware see it: the parsed request, its path parameters,
// the answer being built, and (for protocol upgrades) the connection itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "webserver/body.hpp"

// Declared only: the files that work on a TLS stream include <boost/beast/ssl/ssl_stream.hpp>
// themselves, and the others (a plain HTTP server) then carry no TLS code.
namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<Body>;

// Path parameters in pattern order; "*" holds the rest of the path for a catch-all.
using Params = std::vector<std::pair<std::string, std::string>>;

class DeferredLog;

class Context {
 public:
  Context(Request& req, asio::ip::tcp::endpoint remote,
          std::variant<PlainStream*, TlsStream*> stream, beast::flat_buffer& buffer)
      : req_(req), remote_(remote), stream_(stream), buffer_(buffer) {}

  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  const asio::ip::tcp::endpoint& Remote() const { return remote_; }
  std::chrono::steady_clock::time_point Start() const { return start_; }

  // The decoded value of a path parameter; empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  Params& ParamList() { return params_; }

  // Headers that every answer to this request carries (CORS adds its own here).
  http::fields& AnswerHeaders() { return answerHeaders_; }

  // Sets the answer; the answer headers are added to it. A later call replaces an earlier one.
  // The answer to HEAD keeps every header, Content-Length of the body included, and drops the
  // body.
  void Reply(Response res);
  void Text(http::status s, std::string_view contentType, std::string body);
  // {"message":"<text>"} as JSON, the body this server uses for its own error answers.
  void Message(http::status s, std::string_view text);
  void Message(http::status s);  // the status's reason phrase as text
  void NoContent(http::status s);

  bool Answered() const { return res_.has_value(); }
  Response* Answer() { return res_ ? &*res_ : nullptr; }
  std::optional<Response> TakeAnswer() { return std::exchange(res_, std::nullopt); }

  // The status to log: the answer's, or the one set by an upgrade. 200 when nothing was sent.
  int Status() const;
  // Body bytes written for the answer (set by the server after writing it).
  std::uint64_t BytesOut() const { return bytesOut_; }
  void SetBytesOut(std::uint64_t n) { bytesOut_ = n; }

  // The error the handler reports (request log "error" field); empty when none.
  const std::string& Error() const { return error_; }
  void SetError(std::string e) { error_ = std::move(e); }

  // The request target as the request log shows it: the target itself unless a layer that must
  // keep a secret out of the log (an access token in the query) gave another form.
  std::string_view LogTarget() const;
  void SetLogTarget(std::string t) { logTarget_ = std::move(t); }

  // Set by an access layer when the request's credential allows reading only.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool r) { readOnly_ = r; }

  // Protocol upgrades: the connection's stream, and the bytes already read past the request.
  // After Hijack the handler owns the connection (it may move the stream away); the server
  // writes nothing more on it and ends the HTTP session when the handler returns.
  std::variant<PlainStream*, TlsStream*> Stream() { return stream_; }
  beast::flat_buffer& Buffer() { return buffer_; }
  void Hijack(int status) {
    hijacked_ = true;
    hijackStatus_ = status;
  }
  bool Hijacked() const { return hijacked_; }

  // For a handler that took the connection over and serves it on after the request has ended:
  // the request log then fills this in instead of writing the line, and the handler has it
  // written when the connection ends (see DeferredLog).
  std::shared_ptr<DeferredLog> DeferLog();
  const std::shared_ptr<DeferredLog>& Deferred() const { return deferred_; }

 private:
  Request& req_;
  asio::ip::tcp::endpoint remote_;
  std::variant<PlainStream*, TlsStream*> stream_;
  beast::flat_buffer& buffer_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Params params_;
  http::fields answerHeaders_;
  std::optional<Response> res_;
  std::uint64_t bytesOut_ = 0;
  std::string error_;
  std::optional<std::string> logTarget_;
  bool readOnly_ = false;
  bool hijacked_ = false;
  int hijackStatus_ = 0;
  std::shared_ptr<DeferredLog> deferred_;
};

using Handler = std::function<asio::awaitable<void>(Context&)>;

class Router;
struct Next;

// A layer around every request, routed or not: does its work and calls next(ctx) to go on.
using Middleware = std::function<asio::awaitable<void>(Context&, Next)>;

// The rest of the chain after one middleware: the following layers, then the router.
struct Next {
  const std::vector<Middleware>* chain;
  std::size_t index;
  const Router* router;
  asio::awaitable<void> operator()(Context& ctx) const;
};

// Text of an error answer as the request log shows it: "code=404, message=Not Found".
std::string HttpErrorText(http::status s, std::string_view message);

}  // namespace web
