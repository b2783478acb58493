// Inside the server, shared by its plain path (server.cpp) and its TLS path (server_tls.cpp): the
// server's state and the HTTP/1.1 session loop, a template over the stream. The TLS path is a
// separate object that the plain one reaches only through State::serveTls, so that a program
// which never calls UseTls links no TLS code.
#pragma once

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "vek/log.hpp"
#include "webserver/http_date.hpp"
#include "webserver/server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace web {

struct Server::State {
  using tcp = asio::ip::tcp;

  asio::any_io_executor ex;
  Options opts;
  std::vector<Middleware> chain;
  Router router;
  // Set by UseTls: the TLS context, and the session that serves an accepted connection over it.
  std::shared_ptr<asio::ssl::context> tls;
  asio::awaitable<void> (*serveTls)(std::shared_ptr<State> st, tcp::socket sock,
                                    tcp::endpoint remote) = nullptr;
  std::optional<tcp::acceptor> acceptor;
  std::size_t connections = 0;
};

namespace detail {

using tcp = asio::ip::tcp;
inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// The status of the fixed answers written outside the chain (malformed or oversized requests).
template <class Stream>
asio::awaitable<void> writeBare(Stream& s, const Options& opts, http::status status) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}", static_cast<int>(status), http::obsolete_reason(status));
  res.prepare_payload();
  lowest(s).expires_after(opts.writeTimeout);
  co_await http::async_write(s, res, tuple);
}

// Closes so that an answer sent before the whole request was read still reaches the peer.
// The plain one is in server.cpp, the TLS one in server_tls.cpp.
asio::awaitable<void> lingeringClose(PlainStream& s);
asio::awaitable<void> lingeringClose(TlsStream& s);

template <class Stream>
asio::awaitable<void> closeStream(Stream& s) {
  co_await lingeringClose(s);
}

inline bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

template <class Stream>
asio::awaitable<error_code> writeAnswer(Stream& s, const Options& opts, Response& res) {
  http::response_serializer<Body> sr(res);
  while (!sr.is_done()) {
    lowest(s).expires_after(opts.writeTimeout);
    auto [ec, n] = co_await http::async_write_some(s, sr, tuple);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

template <class Stream>
asio::awaitable<void> serveHttp(std::shared_ptr<Server::State> st, Stream& stream,
                                tcp::endpoint remote) {
  const Options& opts = st->opts;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
    parser.body_limit(opts.bodyLimit);
    if (buf.size() == 0) {
      // Idle between requests: wait for the first byte with the long deadline.
      lowest(stream).expires_after(opts.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(1024), tuple);
      if (ec) co_return;
      buf.commit(n);
    }
    lowest(stream).expires_after(opts.readTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple);
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), tuple);
        if (wec) co_return;
      }
      std::tie(ec, n) = co_await http::async_read(stream, buf, parser, tuple);
    }
    if (ec) {
      std::optional<http::status> answer;
      if (ec == http::error::header_limit)
        answer = http::status::request_header_fields_too_large;
      else if (ec == http::error::body_limit)
        answer = http::status::payload_too_large;
      else if (isParseError(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message)
        answer = http::status::bad_request;
      if (answer) {
        co_await writeBare(stream, opts, *answer);
        co_await closeStream(stream);
      }
      co_return;
    }

    Request req = parser.release();
    Context ctx(req, remote, &stream, buf);
    try {
      co_await Next{&st->chain, 0, &st->router}(ctx);
    } catch (const std::exception& e) {
      vek::Logf("http: fault serving {}: {}", remote.address().to_string(), e.what());
      co_return;
    }
    if (ctx.Hijacked()) co_return;
    std::optional<Response> res = ctx.TakeAnswer();
    if (!res) {
      Response empty{http::status::ok, req.version()};
      empty.content_length(0);
      empty.keep_alive(req.keep_alive());
      res.emplace(std::move(empty));
    }
    if (res->find(http::field::date) == res->end()) res->set(http::field::date, HttpDateNow());
    const bool keep = res->keep_alive();
    if (auto wec = co_await writeAnswer(stream, opts, *res); wec) co_return;
    if (!keep) {
      co_await closeStream(stream);
      co_return;
    }
  }
}

}  // namespace detail

}  // namespace web
