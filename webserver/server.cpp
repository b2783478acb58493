// Listener, HTTP/1.1 sessions over TCP or TLS, and the request chain.
#include "webserver/server.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "vek/bus_open.hpp"
#include "vek/log.hpp"
#include "webserver/http2_session.hpp"
#include "webserver/http_date.hpp"
#include "webserver/middleware.hpp"
#include "webserver/static_files.hpp"

namespace web {

namespace {

using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct Server::State {
  asio::any_io_executor ex;
  Options opts;
  std::vector<Middleware> chain;
  Router router;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::size_t connections = 0;
};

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
  co_await Next{&st_->chain, 0, &st_->router}(ctx);
}

namespace {

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  const auto* opts = static_cast<const Options*>(arg);
  auto p = SelectAlpn({in, inlen}, opts->http2.enabled);
  if (p.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(p.data());
  *outlen = static_cast<unsigned char>(p.size());
  return SSL_TLSEXT_ERR_OK;
}

std::string fileError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("open {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

std::string Server::UseTls(const std::string& certFile, const std::string& keyFile) {
  if (auto e = fileError(certFile); !e.empty()) return e;
  if (auto e = fileError(keyFile); !e.empty()) return e;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return fmt::format("tls: cannot load certificate {}: {}", certFile, ec.message());
  ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return "tls: private key does not match public key";
  if (ec) return fmt::format("tls: cannot load private key {}: {}", keyFile, ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return "tls: private key does not match public key";
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), selectAlpn, &st_->opts);
  st_->tls.emplace(std::move(ctx));
  return {};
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
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("invalid port");
  }
  std::vector<tcp::endpoint> candidates;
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
    st_->acceptor.emplace(std::move(acc));
    return {};
  }
  return fail(lastError);
}

std::string Server::LocalAddress() const {
  if (!st_->acceptor) return {};
  error_code ec;
  auto ep = st_->acceptor->local_endpoint(ec);
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

unsigned short Server::LocalPort() const {
  if (!st_->acceptor) return 0;
  error_code ec;
  return st_->acceptor->local_endpoint(ec).port();
}

namespace {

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

// Closes so that an answer sent before the whole request was read still reaches the peer:
// stop sending, then read and drop what is still coming, for a bounded time and amount.
asio::awaitable<void> lingeringClose(PlainStream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.expires_after(std::chrono::seconds(2));
  static thread_local char sink[16 * 1024];
  for (std::size_t total = 0; total < 4 * 1024 * 1024;) {
    auto [e, n] = co_await s.async_read_some(asio::buffer(sink), tuple);
    if (e) break;
    total += n;
  }
  s.close();
}

asio::awaitable<void> lingeringClose(TlsStream& s) {
  lowest(s).expires_after(std::chrono::seconds(2));
  co_await s.async_shutdown(tuple);
  lowest(s).close();
}

template <class Stream>
asio::awaitable<void> closeStream(Stream& s) {
  co_await lingeringClose(s);
}

bool isParseError(const error_code& ec) {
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

// A place among Options::maxConnections, for as long as this lives.
struct ConnectionCount {
  std::shared_ptr<Server::State> st;
  explicit ConnectionCount(std::shared_ptr<Server::State> s) : st(std::move(s)) {
    ++st->connections;
  }
  ~ConnectionCount() { --st->connections; }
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
  ConnectionCount count(st);
  const tcp::endpoint remote = peerOf(sock);
  if (st->tls) {
    TlsStream stream(std::move(sock), *st->tls);
    lowest(stream).expires_after(st->opts.tlsHandshakeTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    if (ec) co_return;
    if (NegotiatedHttp2(stream)) {
      // Named, not a temporary in the co_await expression: g++ 12 destroys such temporaries twice.
      Handler chain = [st](Context& ctx) { return Next{&st->chain, 0, &st->router}(ctx); };
      co_await ServeHttp2(stream, remote, st->opts, std::move(chain));
      co_return;
    }
    co_await serveHttp(st, stream, remote);
  } else {
    PlainStream stream(std::move(sock));
    co_await serveHttp(st, stream, remote);
  }
}

constexpr vek::LogOnException logFault{"http: session fault"};

}  // namespace

std::shared_ptr<void> Server::HoldConnection() const {
  return std::make_shared<ConnectionCount>(st_);
}

asio::awaitable<void> Server::Run() {
  auto st = st_;
  if (!st->acceptor) co_return;
  auto pause = std::chrono::milliseconds(5);
  asio::steady_timer timer(st->ex);
  for (;;) {
    auto [ec, sock] = co_await st->acceptor->async_accept(tuple);
    if (ec) {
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
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(st->ex, session(st, std::move(sock)), logFault);
  }
}

void Fatal(std::string_view err) {
  vek::Printf("\n{} FATAL {}\n", Rfc3339Nano(std::chrono::system_clock::now()), err);
  vek::Exit(1);
}

}  // namespace web
