// The HTTP/1.1 server: listener, sessions with keep-alive and deadlines, plain TCP or TLS, and
// the chain of middleware and router every request passes through.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "webserver/context.hpp"
#include "webserver/http2_options.hpp"
#include "webserver/router.hpp"

namespace web {

struct Options {
  // Request line and header block together; past it the answer is 431 and the connection closes.
  std::size_t headerLimit = 16 * 1024;
  // Request body; past it the answer is 413 and the connection closes.
  std::size_t bodyLimit = 1024 * 1024;
  // Waiting for the first byte of the next request on a kept-alive connection.
  std::chrono::seconds idleTimeout{120};
  // Reading a request's header block and body once it has begun.
  std::chrono::seconds readTimeout{30};
  // Each write of an answer (a peer that stops reading is dropped after this long).
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds tlsHandshakeTimeout{10};
  // Connections served at once; further ones are accepted and closed at once.
  std::size_t maxConnections = 20000;
  // HTTP/2 on TLS ports.
  Http2Options http2;
};

class Server {
 public:
  explicit Server(asio::any_io_executor ex, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Layers in order, outermost first. Add all before Run.
  void Use(Middleware m);
  Router& Routes();

  // Loads the PEM certificate chain and private key and switches to TLS (ALPN: h2 when
  // Options::http2 allows it, and http/1.1).
  // Returns the error text, empty on success.
  std::string UseTls(const std::string& certFile, const std::string& keyFile);

  // Opens the listening socket on "host:port" (":port" for all interfaces, IPv6 and IPv4).
  // Returns the error text, empty on success.
  std::string Listen(std::string_view address);
  // The bound address as "[::]:8080" / "127.0.0.1:8080" (useful with port 0).
  std::string LocalAddress() const;
  unsigned short LocalPort() const;

  // Accepts for ever; an accept error is logged, followed by a short pause. Needs Listen first.
  asio::awaitable<void> Run();

  // A place among Options::maxConnections for a connection that a handler took over (Hijack) and
  // serves on after its request has ended; the place is free again when the last copy goes.
  std::shared_ptr<void> HoldConnection() const;

  // Runs the chain for a request (for tests and for the sessions).
  asio::awaitable<void> Handle(Context& ctx) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The fatal entry of a program whose server cannot start (a failed Listen or UseTls) or stops:
// "\n<RFC 3339 time> FATAL <err>\n" on standard output, then exit status 1.
[[noreturn]] void Fatal(std::string_view err);

}  // namespace web
