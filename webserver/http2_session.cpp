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
#include <cstring>
#include <memory>
#include <unordered_map>

#include "vek/log.hpp"
#include "webserver/static_files.hpp"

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

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Output gathered from nghttp2 before one socket write.
constexpr std::size_t writeBatch = 64 * 1024;
// After our GOAWAY: how long the peer's remaining bytes are read and dropped, so that closing
// does not reset the connection before the peer has read the GOAWAY.
constexpr auto lingerTime = std::chrono::seconds(2);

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
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
    // False once the peer is over its budget.
    bool Spend(std::uint32_t burst, std::uint32_t perSecond) {
      const auto now = Clock::now();
      tokens = std::min<double>(
          burst, tokens + std::chrono::duration<double>(now - at).count() * perSecond);
      at = now;
      if (tokens < 1) return false;
      tokens -= 1;
      return true;
    }
  } control, resets;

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
  bool SpendControlToken() {
    return control.Spend(opts.http2.controlBurst, opts.http2.controlPerSecond);
  }
  // A stream reset by the peer (cheap for it, a started request for us: "rapid reset").
  bool SpendResetToken() { return resets.Spend(opts.http2.resetBurst, opts.http2.resetPerSecond); }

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade";
}

ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& s = *static_cast<H2Stream*>(source->ptr);
  std::size_t copied = 0;
  try {
    while (copied < length) {
      if (s.pending.size() == 0) {
        if (s.bodyEnd) break;
        error_code ec;
        auto next = s.body->get(ec);
        if (ec) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (!next) {
          s.bodyEnd = true;
          break;
        }
        s.pending = next->first;
        if (!next->second) s.bodyEnd = true;
      }
      const std::size_t n = std::min(length - copied, s.pending.size());
      std::memcpy(buf + copied, s.pending.data(), n);
      s.pending += n;
      copied += n;
    }
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s.bodyEnd && s.pending.size() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(copied);
}

void Conn::Submit(H2Stream& s, Response res) {
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDateNow());
  s.res.emplace(std::move(res));
  Response& r = *s.res;
  const std::string status = std::to_string(r.result_int());
  std::vector<std::string> names;
  names.reserve(16);
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view n, std::string_view v) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  for (const auto& f : r) {
    std::string n = lower(f.name_string());
    if (connectionSpecific(n)) continue;
    names.push_back(std::move(n));
  }
  add(":status", status);
  std::size_t i = 0;
  for (const auto& f : r) {
    if (connectionSpecific(lower(f.name_string()))) continue;
    add(names[i++], f.value());
  }
  nghttp2_data_provider provider{};
  const bool hasBody = r.body().size() > 0;
  if (hasBody) {
    s.body.emplace(r.base(), r.body());
    error_code ec;
    s.body->init(ec);
    provider.source.ptr = &s;
    provider.read_callback = readBody;
  }
  s.answering = true;
  s.lastSent = Clock::now();
  if (nghttp2_submit_response(ng, s.id, nva.data(), nva.size(), hasBody ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  Kick();
}

// The fixed answers given outside the chain, as on HTTP/1.1 (oversized requests).
void Conn::AnswerBare(H2Stream& s, http::status status) {
  s.dispatched = true;
  Response res{status, 20};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = Body::value_type(
      fmt::format("{} {}", static_cast<int>(status), http::obsolete_reason(status)));
  res.prepare_payload();
  Submit(s, std::move(res));
}

constexpr vek::LogOnException logFault{"http2: stream task fault"};

asio::awaitable<void> runStream(std::shared_ptr<Conn> c, std::shared_ptr<H2Stream> s) {
  beast::flat_buffer none;
  Context ctx(s->req, c->remote, static_cast<TlsStream*>(nullptr), none);
  bool fault = false;
  try {
    co_await c->chain(ctx);
  } catch (const std::exception& e) {
    vek::Logf("http: fault serving {}: {}", c->remote.address().to_string(), e.what());
    fault = true;
  }
  c->ReleaseBody(*s);
  if (c->dead || s->closed) co_return;
  if (fault || ctx.Hijacked()) {
    nghttp2_submit_rst_stream(c->ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    c->Kick();
    co_return;
  }
  std::optional<Response> res = ctx.TakeAnswer();
  if (!res) {
    Response empty{http::status::ok, 20};
    empty.content_length(0);
    res.emplace(std::move(empty));
  }
  c->Submit(*s, std::move(*res));
}

void Conn::Dispatch(const std::shared_ptr<H2Stream>& s) {
  s->dispatched = true;
  Request& req = s->req;
  req.method_string(s->method);
  req.target(s->path);
  req.version(20);
  if (req.find(http::field::host) == req.end() && !s->authority.empty())
    req.set(http::field::host, s->authority);
  if (!s->cookie.empty()) req.set(http::field::cookie, s->cookie);
  asio::co_spawn(stream.get_executor(), runStream(shared_from_this(), s), logFault);
}

void Conn::Check(Clock::time_point now) {
  if (writing && now - writeStart > opts.writeTimeout) return Finish();
  if (lingering) {
    if (now > lingerUntil) Finish();
    return;
  }
  if (recvStopped) return;
  if (!settingsAcked && now - start > opts.http2.settingsTimeout)
    return Terminate(NGHTTP2_SETTINGS_TIMEOUT);
  bool reset = false;
  for (const auto& [id, s] : streams) {
    const bool stalledIn = !s->dispatched && now - s->lastRecv > opts.readTimeout;
    const bool stalledOut = s->answering && now - s->lastSent > opts.writeTimeout;
    if (stalledIn || stalledOut) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset = true;
    }
  }
  if (streams.empty() && now - lastActivity > opts.idleTimeout) return Terminate(NGHTTP2_NO_ERROR);
  if (reset) Kick();
}

Conn& conn(void* user) {
  return *static_cast<Conn*>(user);
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& c = conn(user);
  try {
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    s->lastRecv = Clock::now();
    c.streams[s->id] = s;
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
  auto& c = conn(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* s = c.Find(frame->hd.stream_id);
  if (!s || s->headersTooLarge) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 per field.
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > c.opts.headerLimit) {
    s->headersTooLarge = true;
    s->req = Request{};
    s->cookie.clear();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  try {
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (n.starts_with(':')) {
      // :scheme (and :protocol, which is never enabled) carry nothing the handlers read.
    } else if (n == "cookie") {
      // HTTP/2 may split the cookie header into fields; HTTP/1.1 handlers expect one.
      if (!s->cookie.empty()) s->cookie += "; ";
      s->cookie += v;
    } else {
      s->req.insert(n, v);
    }
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int onDataChunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t len, void* user) {
  auto& c = conn(user);
  H2Stream* s = c.Find(id);
  if (!s || s->dispatched || s->headersTooLarge || s->bodyTooLarge) return 0;
  s->lastRecv = Clock::now();
  if (s->req.body().size() + len > c.opts.bodyLimit) {
    s->bodyTooLarge = true;
    c.ReleaseBody(*s);
    c.AnswerBare(*s, http::status::payload_too_large);
    return 0;
  }
  // Past the connection's budget the stream is refused (untouched by any handler, so a client
  // may send it again) rather than the window held shut, which would stall every upload at once.
  if (c.heldBody + len > c.opts.http2.connectionBodyBudget) {
    s->bodyTooLarge = true;
    c.ReleaseBody(*s);
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  try {
    s->req.body().append(reinterpret_cast<const char*>(data), len);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  s->heldBody += len;
  c.heldBody += len;
  return 0;
}

// Counted as each frame begins: nghttp2 passes some (PRIORITY) no further.
int onBeginFrame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user) {
  auto& c = conn(user);
  bool control = false;
  switch (hd->type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
      control = (hd->flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
      control = true;
      break;
    case NGHTTP2_DATA:
      control = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
      break;
    default:
      break;
  }
  const bool overBudget =
      hd->type == NGHTTP2_RST_STREAM ? !c.SpendResetToken() : control && !c.SpendControlToken();
  if (overBudget) {
    nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
    c.recvStopped = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = conn(user);
  c.lastActivity = Clock::now();
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* s = c.Find(frame->hd.stream_id);
      if (!s || s->dispatched) break;
      s->lastRecv = c.lastActivity;
      if (s->headersTooLarge) {
        c.AnswerBare(*s, http::status::request_header_fields_too_large);
      } else if (endStream) {
        try {
          c.Dispatch(c.streams.at(s->id));
        } catch (const std::exception&) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
      }
      break;
    }
    case NGHTTP2_SETTINGS:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) c.settingsAcked = true;
      break;
    default:
      break;
  }
  return 0;
}

int onFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto& c = conn(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = c.Find(frame->hd.stream_id);
  if (!s) return 0;
  s->lastSent = Clock::now();
  // An answer that ended before the request did (the bare ones): the rest is not wanted.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      nghttp2_session_get_stream_remote_close(ng, s->id) == 0)
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& c = conn(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto s = std::move(it->second);
  c.streams.erase(it);
  s->closed = true;
  c.ReleaseBody(*s);
  c.lastActivity = Clock::now();
  return 0;
}

bool setUp(Conn& c) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, onBeginFrame);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Our own bucket ends such a peer with ENHANCE_YOUR_CALM; nghttp2's (which would send
  // INTERNAL_ERROR) stays as a backstop at twice the bounds, refilled in whole seconds.
  nghttp2_option_set_stream_reset_rate_limit(opt, 2ull * c.opts.http2.resetBurst,
                                             2ull * c.opts.http2.resetPerSecond);
  const int rv = nghttp2_session_server_new2(&c.ng, cb, &c, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c.opts.http2.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(c.opts.headerLimit)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  c.control = {static_cast<double>(c.opts.http2.controlBurst), c.start};
  c.resets = {static_cast<double>(c.opts.http2.resetBurst), c.start};
  return nghttp2_submit_settings(c.ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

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
  if (!setUp(*c)) {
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
