// Listener, HTTP/1.1 sessions over TCP, and the request chain. The TLS sessions and UseTls are
// in server_tls.cpp, reached through State::serveTls.
#include "webserver/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "vek/bus_open.hpp"
#include "vek/log.hpp"
#include "webserver/http_date.hpp"
#include "webserver/middleware.hpp"
#include "webserver/server_impl.hpp"
#include "webserver/static_files.hpp"

namespace web {

namespace {

using tcp = asio::ip::tcp;
using detail::tuple;

}  // namespace

// Listen opens a socket, Run accepts from it and starts one coroutine per connection, and each
// session goes on to TLS or to plain HTTP. Requests then enter the middleware chain at its first
// layer, with the router behind it. All of this works on one State held by shared pointers, so
// sessions and held connections can outlive the Server object. Layers, routes and the TLS setup
// belong before Run, and Run returns at once if no Listen has succeeded.
Server::Server(asio::any_io_executor ex, Options opts) : st_(std::make_shared<State>()) {
  st_->ex = std::move(ex);
  st_->opts = opts;
}

Server::~Server() = default;

void Server::Use(Middleware m) {
  st_->chain.push_back(std::move(m));
}

Router& Server::Routes() {
  return st_->router;
}

asio::awaitable<void> Server::Handle(Context& ctx) const {
  // Next gets pointers to the shared chain and router, not copies, so the State must live until
  // the awaited call has ended.
  co_await Next{&st_->chain, 0, &st_->router}(ctx);
}

std::string Server::Listen(std::string_view address) {
  auto fail = [&](const std::string& what) {
    return fmt::format("listen tcp {}: {}", address, what);
  };
  auto hostPort = vek::SplitHostPort(address);
  if (!hostPort) return fail(hostPort.error().message());
  const std::string host(hostPort->host), portText(hostPort->port);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    // std::stoul stops at the first character that is no digit, so "80x" gives 80 with `used` at 2
    // of 3 and is refused. Empty or non-numeric text throws by itself and ends in the same
    // handler. Port 0 is accepted and lets the system choose one.
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("invalid port");
  }
  std::vector<tcp::endpoint> candidates;
  // The IPv6 wildcard comes first because, with v6_only off, one socket serves both families. The
  // IPv4 wildcard is the fallback where IPv6 cannot be used.
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    tcp::resolver resolver(st_->ex);
    auto results = resolver.resolve(host, portText, tcp::resolver::passive, ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::string lastError = "no address";
  for (const auto& ep : candidates) {
    tcp::acceptor acc(st_->ex);
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = "socket: " + ec.message();
      continue;
    }
    // Both options have to be set before bind to take effect on it. Their errors are overwritten
    // by the result of bind, so a refused option does not stop Listen.
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      lastError = "bind: " + ec.message();
      // Address in use or not permitted will not get better with another family.
      if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = "listen: " + ec.message();
      continue;
    }
    // Only an acceptor that is already listening is stored, so having one means that Listen
    // succeeded. Sockets of failed candidates close when `acc` goes out of scope.
    st_->acceptor.emplace(std::move(acc));
    return {};
  }
  return fail(lastError);
}

std::string Server::LocalAddress() const {
  if (!st_->acceptor) return {};
  error_code ec;
  auto ep = st_->acceptor->local_endpoint(ec);
  // IPv6 addresses are bracketed so that the port's colon can be told from those of the address.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

unsigned short Server::LocalPort() const {
  if (!st_->acceptor) return 0;
  error_code ec;
  return st_->acceptor->local_endpoint(ec).port();
}

// Stop sending, then read and drop what is still coming, for a bounded time and amount.
asio::awaitable<void> detail::lingeringClose(PlainStream& s) {
  error_code ec;
  // Closing a socket with unread input can make TCP send a reset, which may discard the answer
  // before the peer has read it. Hence the end of sending comes first, then the draining.
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once, before the loop, so the two seconds cover the whole drain and not each read.
  s.expires_after(std::chrono::seconds(2));
  // The bytes are never looked at, so sessions on a thread can share one buffer, which also keeps
  // 16 KiB out of each coroutine frame.
  static thread_local char sink[16 * 1024];
  for (std::size_t total = 0; total < 4 * 1024 * 1024;) {
    auto [e, n] = co_await s.async_read_some(asio::buffer(sink), tuple);
    if (e) break;
    total += n;
  }
  s.close();
}

namespace {

// A place among Options::maxConnections, for as long as this lives.
struct ConnectionCount {
  // Keeps the State, and with it the counter, alive until the destructor has given the place back.
  std::shared_ptr<Server::State> st;
  explicit ConnectionCount(std::shared_ptr<Server::State> s) : st(std::move(s)) {
    ++st->connections;
  }
  ~ConnectionCount() { --st->connections; }
  // A copy would count down a second time for a single count up.
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
};

tcp::endpoint peerOf(const tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    ep.address(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()));
  return ep;
}

asio::awaitable<void> session(std::shared_ptr<Server::State> st, tcp::socket sock) {
  // Lives in the coroutine frame, so the place is freed however the session ends, by an exception
  // too.
  ConnectionCount count(st);
  // Has to be read before the socket is moved into a stream or the TLS session.
  const tcp::endpoint remote = peerOf(sock);
  if (st->serveTls) {
    co_await st->serveTls(st, std::move(sock), remote);
  } else {
    PlainStream stream(std::move(sock));
    co_await detail::serveHttp(st, stream, remote);
  }
}

constexpr vek::LogOnException logFault{"http: session fault"};

}  // namespace

// Takes a place without checking the limit, so held connections can push the count past it; new
// connections are then turned away until it drops.
std::shared_ptr<void> Server::HoldConnection() const {
  return std::make_shared<ConnectionCount>(st_);
}

asio::awaitable<void> Server::Run() {
  // The local copy keeps the State alive across suspensions, even if the Server is destroyed once
  // Run has started.
  auto st = st_;
  if (!st->acceptor) co_return;
  // Doubles with each accept error in a row, 5, 10, 20 and so on up to 640 and then 1000 ms, and
  // falls back to 5 after a success. This keeps a lasting error, such as a lack of file
  // descriptors, from spinning the loop.
  auto pause = std::chrono::milliseconds(5);
  asio::steady_timer timer(st->ex);
  for (;;) {
    auto [ec, sock] = co_await st->acceptor->async_accept(tuple);
    if (ec) {
      // A closed acceptor is what ends the loop; other errors are retried.
      if (!st->acceptor->is_open()) co_return;
      vek::Logf("http: accept error: {}; retrying in {}ms", ec.message(), pause.count());
      timer.expires_after(pause);
      co_await timer.async_wait(tuple);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    if (st->connections >= st->opts.maxConnections) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    error_code ignored;
    // Small writes go out without waiting for earlier data to be acknowledged. A failure here
    // costs just speed, so it is ignored.
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(st->ex, session(st, std::move(sock)), logFault);
  }
}

void Fatal(std::string_view err) {
  vek::Printf("\n{} FATAL {}\n", Rfc3339Nano(std::chrono::system_clock::now()), err);
  vek::Exit(1);
}

}  // namespace web
