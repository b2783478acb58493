// Recovery, request log and CORS layers.
#include "webserver/middleware.hpp"

#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "vek/log.hpp"

namespace web {

namespace {

// Wraps request handling in layers that turn exceptions into a 500, print a JSON log line, and
// answer or mark requests for CORS. Each layer works around `co_await next(ctx)` and shares state
// through the Context. The log line is built from fieldsOf, bytesInOf and assemble, at once in
// RequestLog or in two steps in DeferredLog when the connection outlives the request. Recover has
// to be outside RequestLog: an exception then passes RequestLog by, and the faulted request gets
// no line.
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // backtrace_symbols returns null when it cannot allocate; the loop then adds nothing and the
  // trace is empty.
  for (int i = 0; i < n && names; ++i) {
    if (!out.empty()) out += '\n';
    out += names[i];
  }
  // The names are one allocated block, so a single free releases them all, and only after they
  // were copied.
  std::free(names);
  if (out.size() > 4096) out.resize(4096);
  return out;
}

std::string remoteIp(const Context& ctx) {
  const auto& req = ctx.Req();
  if (auto xff = req["X-Forwarded-For"]; !xff.empty()) {
    std::string_view v(xff.data(), xff.size());
    return std::string(v.substr(0, v.find(", ")));
  }
  if (auto xr = req["X-Real-IP"]; !xr.empty()) return std::string(xr);
  return ctx.Remote().address().to_string();
}

}  // namespace

std::string FaultText(const std::exception_ptr& p) {
  return vek::ExceptionText(p).value_or("unknown fault");
}

void PrintFault(std::string_view what) {
  vek::Print(fmt::format("[PANIC RECOVER] {} {}\n", what, stackTrace()));
}

asio::awaitable<void> Recover(Context& ctx, Next next) {
  std::exception_ptr fault;
  try {
    co_await next(ctx);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  PrintFault(FaultText(fault));
  // A connection that was taken over no longer expects an HTTP answer, so there the fault is only
  // printed.
  if (!ctx.Hijacked()) {
    ctx.TakeAnswer();
    ctx.Message(http::status::internal_server_error);
  }
}

namespace {

bool colourOut() {
  // Asked once, at the first call, and kept for the rest of the process.
  static const bool colour = ::isatty(STDOUT_FILENO) == 1;
  return colour;
}

}  // namespace

asio::awaitable<void> RequestLog(Context& ctx, Next next) {
  co_await next(ctx);
  // Has to come before the deferred branch, because Fill copies the byte count from the context.
  if (auto* a = ctx.Answer()) ctx.SetBytesOut(a->body().size());
  if (const auto& d = ctx.Deferred()) {
    d->Fill(ctx, colourOut());
    co_return;
  }
  vek::Print(RequestLogLine(ctx, std::chrono::system_clock::now(),
                            std::chrono::steady_clock::now() - ctx.Start(), colourOut()));
}

namespace {

struct CorsLayer {
  std::string methods;
  asio::awaitable<void> operator()(Context& ctx, Next next) const {
    // Returns without calling next, so an OPTIONS request needs no route and inner layers do not
    // see it.
    if (ctx.Req().method() == http::verb::options) {
      Response res{http::status::no_content, ctx.Req().version()};
      // insert adds another Vary field each time where set would replace the one before, so three
      // fields go out.
      res.insert(http::field::vary, "Origin");
      res.insert(http::field::vary, "Access-Control-Request-Method");
      res.insert(http::field::vary, "Access-Control-Request-Headers");
      res.set(http::field::access_control_allow_origin, "*");
      res.set(http::field::access_control_allow_methods, methods);
      if (auto h = ctx.Req().find(http::field::access_control_request_headers);
          h != ctx.Req().end())
        res.set(http::field::access_control_allow_headers, h->value());
      ctx.Reply(std::move(res));
      co_return;
    }
    // Added before next runs, so the headers do not depend on a handler; the router's 404 carries
    // them too.
    ctx.AnswerHeaders().insert(http::field::vary, "Origin");
    ctx.AnswerHeaders().insert(http::field::access_control_allow_origin, "*");
    co_await next(ctx);
  }
};

}  // namespace

Middleware Cors(CorsConfig cfg) {
  std::string methods;
  for (const auto& m : cfg.allowMethods) {
    if (!methods.empty()) methods += ',';
    methods += m;
  }
  return CorsLayer{std::move(methods)};
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that the bytes of UTF-8 text from 0x80 up do not turn negative and fall under the
  // 0x20 test; they pass unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (frac != 0) {
    // Padding to nine digits keeps the place value: 1 ns is "000000001", while 120000000 is
    // trimmed to "12".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // gives 3 hours and 210 % 60 = 30 minutes, "-03:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

namespace {

// Integer part and fraction (without trailing zeros) of u / 10^prec.
std::string withFraction(std::uint64_t u, int prec) {
  // For u = 1500 and prec = 3 the scale is 1000: whole part 1, rest 500, trimmed to "5", so "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(u / scale);
  std::uint64_t frac = u % scale;
  if (frac != 0) {
    std::string f = fmt::format("{:0{}d}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out;
}

}  // namespace

std::string HumanDuration(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  const bool neg = v < 0;
  // Negated as unsigned, since the smallest int64 has no positive counterpart and negating it as
  // signed would overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = withFraction(u, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = withFraction(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1'000'000'000;
    // Puts the seconds within the minute back together with the fraction: for 61.5 s that is
    // 500000000 + 1 * 1000000000, "1.5s", and the minute is put in front as "1m1.5s".
    std::string s = withFraction(u % 1'000'000'000 + (secs % 60) * 1'000'000'000, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      // Minutes are written even when zero once there are hours: 3600 s is "1h0m0s".
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

namespace {

// The line's keys from "id" to "error", with their values, and the comma after them.
std::string fieldsOf(const Context& ctx, bool colour) {
  const auto& req = ctx.Req();
  std::string id(req["X-Request-ID"]);
  if (id.empty()) {
    if (auto* a = const_cast<Context&>(ctx).Answer()) id = std::string((*a)["X-Request-ID"]);
  }
  const int status = ctx.Status();
  std::string st = std::to_string(status);
  if (colour) {
    // Tested from the highest class down, so 503 is red, 404 yellow, 302 cyan and anything below
    // 300 green.
    const char* c = status >= 500 ? "31" : status >= 400 ? "33" : status >= 300 ? "36" : "32";
    st = fmt::format("\x1b[{}m{}\x1b[0m", c, st);
  }
  auto q = [](std::string_view v) { return JsonEscape(v); };
  return fmt::format(
      "\"id\":\"{}\",\"remote_ip\":\"{}\",\"host\":\"{}\",\"method\":\"{}\",\"uri\":\"{}\","
      "\"user_agent\":\"{}\",\"status\":{},\"error\":\"{}\",",
      q(id), q(remoteIp(ctx)), q(req[http::field::host]), q(req.method_string()),
      q(ctx.LogTarget()), q(req[http::field::user_agent]), st, q(ctx.Error()));
}

// The size the Content-Length header declares, not a count of bytes read; a missing header, or one
// stoull cannot convert or fit, gives 0.
std::uint64_t bytesInOf(const Context& ctx) {
  auto cl = ctx.Req()[http::field::content_length];
  if (cl.empty()) return 0;
  try {
    return std::stoull(std::string(cl));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string assemble(std::chrono::system_clock::time_point now, std::string_view fields,
                     std::chrono::nanoseconds latency, std::uint64_t bytesIn,
                     std::uint64_t bytesOut) {
  return fmt::format(
      "{{\"time\":\"{}\",{}\"latency\":{},\"latency_human\":\"{}\",\"bytes_in\":{},"
      "\"bytes_out\":{}}}\n",
      Rfc3339Nano(now), fields, latency.count(), HumanDuration(latency), bytesIn, bytesOut);
}

}  // namespace

std::string RequestLogLine(const Context& ctx, std::chrono::system_clock::time_point now,
                           std::chrono::nanoseconds latency, bool colour) {
  return assemble(now, fieldsOf(ctx, colour), latency, bytesInOf(ctx), ctx.BytesOut());
}

void DeferredLog::Fill(const Context& ctx, bool colour) {
  // A second Fill, or one after Drop, changes nothing.
  if (state_ == State::filled || state_ == State::done) return;
  fields_ = fieldsOf(ctx, colour);
  start_ = ctx.Start();
  bytesIn_ = bytesInOf(ctx);
  bytesOut_ = ctx.BytesOut();
  // End may come first, while the handler still runs; the line then goes out here with the time
  // End saved, so the wait until Fill is not part of the latency.
  if (state_ == State::ended)
    write(end_);
  else
    state_ = State::filled;
}

void DeferredLog::End() {
  const auto now = std::chrono::steady_clock::now();
  if (state_ == State::filled) {
    write(now);
  } else if (state_ == State::waiting) {
    // The fields are not known yet, so only the time is kept and Fill writes the line.
    end_ = now;
    state_ = State::ended;
  }
}

void DeferredLog::Drop() {
  // From done, neither Fill nor End does anything, so no line can follow.
  state_ = State::done;
  fields_ = std::string();
}

void DeferredLog::write(std::chrono::steady_clock::time_point end) {
  // Leaving the filled state first makes a later End find nothing to write, which keeps it at one
  // line per connection.
  state_ = State::done;
  vek::Print(
      assemble(std::chrono::system_clock::now(), fields_, end - start_, bytesIn_, bytesOut_));
  fields_ = std::string();
}

}  // namespace web
