// Answers on an HTTP/2 connection: request streams run through the chain, answers handed to
// nghttp2 with their bodies, and the deadlines of streams and of the connection.
#include "webserver/http2_connection.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <cstring>
#include <vector>

#include "vek/log.hpp"
#include "webserver/http_date.hpp"

namespace web::h2 {

namespace {

// Carries a complete request through the handler chain and its answer back into nghttp2, and
// enforces the deadlines. Dispatch finishes the Request from the collected pseudo-header fields
// and spawns runStream, which awaits the chain and passes the result to Submit; AnswerBare goes to
// Submit directly. Submit queues the header fields and lets readBody pull the body piece by piece
// as nghttp2 has room to send. Queued frames leave only when the writer runs, hence the Kick after
// queuing. Check is called at intervals by the watchdog and compares the times kept in Conn and
// its streams with the options.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects a name already in lower case. HTTP/2 forbids these fields, and a peer may treat an
// answer that has them as malformed.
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
      // pending is what is left of the writer's last buffer. It outlives the call, so a buffer
      // larger than the room nghttp2 offers is continued next time.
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
        // The writer's flag says whether more buffers follow. The last buffer is still to be
        // copied, so EOF is reported below only when pending is empty as well.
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

}  // namespace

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
  // All names are collected before any view of them is taken: a later push_back could move the
  // strings and leave the views dangling. The second loop must skip the same fields, or names[i]
  // would go with the wrong value.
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
    // nghttp2 keeps this raw pointer while the body is sent; the stream map holds the stream until
    // onStreamClose.
    provider.source.ptr = &s;
    provider.read_callback = readBody;
  }
  // From here on Check applies the write deadline, counted from lastSent.
  s.answering = true;
  s.lastSent = Clock::now();
  // nghttp2 copies names and values here, as no NO_COPY flag is set, so the local strings may go
  // when Submit returns.
  if (nghttp2_submit_response(ng, s.id, nva.data(), nva.size(), hasBody ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  Kick();
}

// The fixed answers given outside the chain, as on HTTP/1.1 (oversized requests).
void Conn::AnswerBare(H2Stream& s, http::status status) {
  // Set first, so that the rest of the request is ignored and the read deadline no longer applies.
  s.dispatched = true;
  Response res{status, 20};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = Body::value_type(
      fmt::format("{} {}", static_cast<int>(status), http::obsolete_reason(status)));
  res.prepare_payload();
  Submit(s, std::move(res));
}

namespace {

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
  // Also done for a stream closed meanwhile: onStreamClose has then set its heldBody to 0, so
  // nothing is subtracted twice.
  c->ReleaseBody(*s);
  if (c->dead || s->closed) co_return;
  // A handler that claims to have taken the connection over leaves no answer to send, so the
  // stream is reset as for a fault.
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

}  // namespace

void Conn::Dispatch(const std::shared_ptr<H2Stream>& s) {
  s->dispatched = true;
  Request& req = s->req;
  req.method_string(s->method);
  req.target(s->path);
  req.version(20);
  // A host field sent by the client wins; :authority only fills the gap.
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
  // After a Terminate only the write and linger deadlines above still count.
  if (recvStopped) return;
  if (!settingsAcked && now - start > opts.http2.settingsTimeout)
    return Terminate(NGHTTP2_SETTINGS_TIMEOUT);
  bool reset = false;
  for (const auto& [id, s] : streams) {
    const bool stalledIn = !s->dispatched && now - s->lastRecv > opts.readTimeout;
    const bool stalledOut = s->answering && now - s->lastSent > opts.writeTimeout;
    if (stalledIn || stalledOut) {
      // This only queues the reset. The stream leaves the map when the frame is sent, so the
      // loop's iterator stays valid.
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset = true;
    }
  }
  if (streams.empty() && now - lastActivity > opts.idleTimeout) return Terminate(NGHTTP2_NO_ERROR);
  if (reset) Kick();
}

}  // namespace web::h2
