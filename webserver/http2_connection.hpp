// One HTTP/2 connection's state: its streams, its timers, its budgets, and the answers it
// submits to nghttp2. Shared by the session's loops and the nghttp2 callbacks.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "webserver/context.hpp"
#include "webserver/server.hpp"
#include "webserver/token_bucket.hpp"

namespace web::h2 {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

struct H2Stream {
  std::int32_t id = 0;
  Request req;
  std::string method, path, authority, cookie;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool bodyTooLarge = false;
  bool dispatched = false;  // the request is complete and its task started (or answered bare)
  bool answering = false;   // answer submitted, body being sent
  bool closed = false;
  std::size_t heldBody = 0;  // request body bytes counted against the connection budget
  Clock::time_point lastRecv, lastSent;
  // The answer and the position in its body; the writer refers to the answer's body.
  std::optional<Response> res;
  std::optional<Body::writer> body;
  asio::const_buffer pending;
  bool bodyEnd = false;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(TlsStream& s, tcp::endpoint r, Options o, Handler h)
      : stream(s),
        remote(r),
        opts(o),
        chain(std::move(h)),
        wake(s.get_executor()),
        tick(s.get_executor()),
        readGate(s.get_executor()) {}
  ~Conn() { nghttp2_session_del(ng); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  TlsStream& stream;
  tcp::endpoint remote;
  Options opts;
  Handler chain;
  nghttp2_session* ng = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  asio::steady_timer wake;      // the writer sleeps on it while there is nothing to send
  asio::steady_timer tick;      // the watchdog's
  asio::steady_timer readGate;  // the reader waits on it while our output queue is long
  bool flush = false;
  bool dead = false;         // nothing touches the stream any more
  bool recvStopped = false;  // input is no longer fed to nghttp2
  bool lingering = false;    // our side is shut; reading only to drain the peer
  bool settingsAcked = false;
  bool writing = false;
  Clock::time_point start = Clock::now(), lastActivity = start, writeStart, lingerUntil;
  std::size_t heldBody = 0;
  // Token buckets for the peer's control frames and for its RST_STREAM frames.
  TokenBucket control, resets;

  void Kick() {
    flush = true;
    wake.cancel();
  }

  void Finish() {
    if (dead) return;
    dead = true;
    error_code ec;
    beast::get_lowest_layer(stream).socket().cancel(ec);
    wake.cancel();
    tick.cancel();
    readGate.cancel();
  }

  void Terminate(std::uint32_t code) {
    nghttp2_session_terminate_session(ng, code);
    recvStopped = true;
    Kick();
  }

  // A peer frame of the kinds that cost us work without giving any; false once over budget.
  bool SpendControlToken() { return control.Spend(Clock::now()); }
  // A stream reset by the peer (cheap for it, a started request for us: "rapid reset").
  bool SpendResetToken() { return resets.Spend(Clock::now()); }

  H2Stream* Find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Gives the body's bytes back to the connection budget.
  void ReleaseBody(H2Stream& s) {
    heldBody -= s.heldBody;
    s.heldBody = 0;
    Request::body_type::value_type().swap(s.req.body());
  }

  void Submit(H2Stream& s, Response res);
  void AnswerBare(H2Stream& s, http::status status);
  void Dispatch(const std::shared_ptr<H2Stream>& s);
  void Check(Clock::time_point now);
};

}  // namespace web::h2
