// Test helpers: run a handler chain on a request without a network, and a raw loopback client.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "webserver/webserver.hpp"

namespace web::test {

inline Request MakeRequest(
    http::verb method, std::string target,
    std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  Request req{method, target, 11};
  req.set(http::field::host, "localhost");
  for (const auto& [k, v] : headers) req.set(k, v);
  return req;
}

// The answer a chain gives to `req`, with the body rendered to text.
struct Answer {
  int status = 0;
  http::fields headers;
  std::string body;
  std::string error;
  bool answered = false;
};

inline std::string Render(const Body::value_type& body) {
  Response r;
  r.body() = body;
  r.content_length(body.size());
  Body::writer w(r.base(), r.body());
  error_code ec;
  w.init(ec);
  std::string out;
  while (auto b = w.get(ec)) {
    out.append(static_cast<const char*>(b->first.data()), b->first.size());
    if (!b->second) break;
  }
  return out;
}

template <class Run>
Answer Call(Request req, Run run) {
  asio::io_context io;
  beast::flat_buffer buf;
  Context ctx(req, {asio::ip::make_address("127.0.0.1"), 40000}, static_cast<PlainStream*>(nullptr),
              buf);
  Answer a;
  asio::co_spawn(io, run(ctx), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  a.status = ctx.Status();
  a.error = ctx.Error();
  if (auto* r = ctx.Answer()) {
    a.answered = true;
    for (const auto& f : *r) a.headers.insert(f.name_string(), f.value());
    a.body = Render(r->body());
  }
  return a;
}

// Everything the peer sends until it closes, each wait bounded to `seconds` by the socket's receive
// time-out. Plain recv: Asio's blocking read polls on after the first time-out.
inline std::string RecvUntilClosed(boost::asio::ip::tcp::socket& s, int seconds = 5) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (int i = 0; i < 100000; ++i) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace web::test
