// HTTP/2 sessions: nghttp2 glued to an Asio TLS stream, one reader, one writer and one watchdog
// per connection, one task per request stream.
#include "webserver/http2_session.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "vek/log.hpp"
#include "webserver/http2_callbacks.hpp"
#include "webserver/http2_connection.hpp"

namespace web {

std::string_view SelectAlpn(std::span<const unsigned char> offered, bool allowH2) {
  std::string_view http11;
  for (std::size_t i = 0; i < offered.size();) {
    const std::size_t len = offered[i];
    if (len == 0 || i + 1 + len > offered.size()) break;
    std::string_view name(reinterpret_cast<const char*>(offered.data() + i + 1), len);
    if (name == "h2" && allowH2) return name;
    if (name == "http/1.1" && http11.empty()) http11 = name;
    i += 1 + len;
  }
  return http11;
}

bool NegotiatedHttp2(TlsStream& stream) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &p, &len);
  return len == 2 && std::memcmp(p, "h2", 2) == 0;
}

namespace {

using h2::Clock;
using h2::Conn;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Output gathered from nghttp2 before one socket write.
constexpr std::size_t writeBatch = 64 * 1024;
// After our GOAWAY: how long the peer's remaining bytes are read and dropped, so that closing
// does not reset the connection before the peer has read the GOAWAY.
constexpr auto lingerTime = std::chrono::seconds(2);

// The GOAWAY code for a fatal error of nghttp2_session_mem_recv (a GOAWAY already queued, as
// for our own flood bound, stays the one sent).
std::uint32_t errorFor(ssize_t rv) {
  // nghttp2's error for a header block spread over more CONTINUATION frames than it takes.
  constexpr ssize_t tooManyContinuations = -905;
  if (rv == tooManyContinuations) return NGHTTP2_ENHANCE_YOUR_CALM;
  if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) return NGHTTP2_PROTOCOL_ERROR;
  return NGHTTP2_INTERNAL_ERROR;
}

asio::awaitable<void> readLoop(std::shared_ptr<Conn> c) {
  std::array<std::uint8_t, 16 * 1024> buf;
  // Frames we owe the peer (acknowledgements, resets) wait in nghttp2's queue; a peer that makes
  // us owe more and reads nothing is not read either until the writer gets them out.
  const std::size_t owedLimit = 1000 + c->opts.http2.maxConcurrentStreams;
  while (!c->dead) {
    if (nghttp2_session_get_outbound_queue_size(c->ng) > owedLimit) {
      c->readGate.expires_at(Clock::time_point::max());
      co_await c->readGate.async_wait(tuple);
      continue;
    }
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    if (c->recvStopped) continue;
    const ssize_t rv = nghttp2_session_mem_recv(c->ng, buf.data(), n);
    if (rv == NGHTTP2_ERR_FLOODED) break;  // the peer does not read what it asks for
    if (rv < 0) c->Terminate(errorFor(rv));
    c->Kick();
  }
  c->Finish();
}

asio::awaitable<void> writeLoop(std::shared_ptr<Conn> c) {
  std::vector<std::uint8_t> out;
  out.reserve(writeBatch + 16 * 1024 + 64);
  while (!c->dead) {
    c->flush = false;
    out.clear();
    while (out.size() < writeBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->ng, &data);
      if (n < 0) {
        c->Finish();
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (c->dead) break;
    if (!out.empty()) {
      c->writing = true;
      c->writeStart = Clock::now();
      auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(out), tuple);
      c->writing = false;
      if (ec) c->Finish();
      c->readGate.cancel();
      continue;
    }
    if (!nghttp2_session_want_read(c->ng) && !nghttp2_session_want_write(c->ng)) {
      // All said, GOAWAY included: stop sending, drain the peer for a while, then close.
      error_code ignored;
      beast::get_lowest_layer(c->stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
      c->lingering = true;
      c->recvStopped = true;
      c->lingerUntil = Clock::now() + lingerTime;
      co_return;
    }
    if (!c->flush) {
      c->wake.expires_at(Clock::time_point::max());
      co_await c->wake.async_wait(tuple);
    }
  }
}

asio::awaitable<void> watchdog(std::shared_ptr<Conn> c) {
  using std::chrono::milliseconds;
  auto shortest =
      std::min({std::chrono::duration_cast<milliseconds>(c->opts.readTimeout),
                std::chrono::duration_cast<milliseconds>(c->opts.writeTimeout),
                std::chrono::duration_cast<milliseconds>(c->opts.idleTimeout),
                std::chrono::duration_cast<milliseconds>(c->opts.http2.settingsTimeout)});
  const auto period = std::clamp(shortest / 4, milliseconds(50), milliseconds(1000));
  while (!c->dead) {
    c->tick.expires_after(period);
    co_await c->tick.async_wait(tuple);
    if (!c->dead) c->Check(Clock::now());
  }
}

}  // namespace

asio::awaitable<void> ServeHttp2(TlsStream& stream, tcp::endpoint remote, Options opts,
                                 Handler chain) {
  using namespace asio::experimental::awaitable_operators;
  auto c = std::make_shared<Conn>(stream, remote, opts, std::move(chain));
  if (!h2::SetUpSession(*c)) {
    vek::Log("http2: cannot set up a session");
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  co_await (readLoop(c) && writeLoop(c) && watchdog(c));
  c->Finish();
  // Streams whose tasks still run keep the connection object, not the session's state.
  for (auto& [id, s] : c->streams) s->closed = true;
  c->streams.clear();
}

}  // namespace web
