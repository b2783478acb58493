// The token access layer, its login and logout answers, and the parsing of credentials.
#include "webserver/access.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <memory>

#include "webserver/middleware.hpp"
#include "webserver/router.hpp"

namespace web {

namespace {

// Lets a request through to the next layer only when it presents a token that matches the
// configured set. For a request, guard hides the query token from the log, answers /login and
// /logout itself, picks one credential from header, query or cookie, and has check compare it.
// check asks the shared throttle first and delays the answer to a wrong token. Parameter matching
// and redaction both decode names with percentDecode, so they agree on what counts as the token.
// One State, held by shared_ptr, carries the failure history from request to request.
constexpr std::string_view queryKey = "token";

// Gives -1 for a character that is no hex digit, which percentDecode tests to refuse the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One broken escape fails the whole text instead of being passed through, so "%4" and "%zz" give
// no value.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%4", i + 2 is 2 and the size is 2, so the escape is
      // cut short.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2B" this is 2 * 16 + 11 = 43, a '+', which stays a '+' even when plusAsBlank is set,
      // since it skips the branch below.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The result is a view into the argument and must not outlive the header text. At least one blank
// has to follow the scheme, so "Bearerabc" gives nothing.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer";
  if (authorization.size() <= scheme.size() ||
      !beast::iequals(authorization.substr(0, scheme.size()), scheme) ||
      authorization[scheme.size()] != ' ')
    return std::nullopt;
  auto rest = authorization.substr(scheme.size());
  const auto b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) return std::nullopt;
  rest = rest.substr(b);
  return rest.substr(0, rest.find_last_not_of(' ') + 1);
}

// A fragment is cut off too: "/a?b=1#frag" gives "b=1".
std::string_view QueryOf(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  return query.substr(0, query.find('#'));
}

// The first parameter with a matching name decides. If its value has a bad escape the result is
// absent, even when a later one of the same name is good.
std::optional<std::string> ParamValue(std::string_view query, std::string_view key,
                                      bool plusAsBlank) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = part.find('=');
    auto name = percentDecode(part.substr(0, eq), plusAsBlank);
    // A name with a bad escape cannot match; it is passed over and the search goes on.
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return percentDecode(part.substr(eq + 1), plusAsBlank);
  }
  return std::nullopt;
}

// Unlike ParamValue this goes on past the first match, since a repeated parameter may hold a token
// too. Parts are copied raw, not decoded, so a target without a match comes back byte for byte;
// guard compares the two to see whether anything was hidden.
std::string RedactQuery(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = part.find('=');
    const auto name = percentDecode(part.substr(0, eq), true);
    if (name && *name == key && eq != std::string_view::npos) {
      out.append(part.substr(0, eq + 1));
      out += "REDACTED";
    } else {
      out.append(part);
    }
    // The loop ends after the last part, not on an empty rest, so a trailing '&' is kept.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// Blanks around a pair and one pair of double quotes around the value are dropped before decoding.
// The name is compared as it stands, without decoding.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    auto pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto b = pair.find_first_not_of(' ');
    if (b == std::string_view::npos) continue;
    pair = pair.substr(b);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    auto value = pair.substr(eq + 1);
    // For an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, so the value stays
    // empty.
    value = value.substr(0, value.find_last_not_of(' ') + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return percentDecode(value, false);
  }
  return std::nullopt;
}

// '%' has to be encoded as well, or CookieValue would turn a token "%41" into "A"; as "%2541" it
// comes back unchanged.
std::string CookieEncode(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '%' || c == '"' || c == ',' || c == ';' || c == '\\')
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      out.push_back(c);
  }
  return out;
}

namespace {

struct State {
  AccessOptions opts;
  FailureThrottle throttle;
};

enum class Source { none, header, query, cookie };

struct Credential {
  Source from = Source::none;
  std::string value;
};

// The credential a request presents: the Authorization header first, then the query, then the
// cookie, so that an explicit token wins over a stale cookie.
Credential credentialOf(const Request& req, std::string_view cookie) {
  // Another scheme, such as Basic, yields no token here, and the search goes on with the query.
  if (auto h = req.find(http::field::authorization); h != req.end())
    if (auto t = BearerToken({h->value().data(), h->value().size()}))
      return {Source::header, std::string(*t)};
  const std::string_view target(req.target().data(), req.target().size());
  if (auto t = ParamValue(QueryOf(target), queryKey)) return {Source::query, std::move(*t)};
  // A request may carry several Cookie fields; the first one that yields a value for the name is
  // taken.
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it)
    if (auto t = CookieValue({it->value().data(), it->value().size()}, cookie))
      return {Source::cookie, std::move(*t)};
  return {};
}

// Goes by the type the variant holds, not by the pointer's value.
bool overTls(Context& ctx) {
  return std::holds_alternative<TlsStream*>(ctx.Stream());
}

// The value goes in unchanged, so a token must have been through CookieEncode. To clear, the name
// and path must equal those of the login cookie, or the browser would keep it; both come from this
// one format.
std::string cookieLine(const State& st, Context& ctx, std::string_view value, bool clear) {
  return fmt::format("{}={}; Path=/; {}HttpOnly; SameSite=Strict{}", st.opts.cookie, value,
                     clear ? "Max-Age=0; " : "", overTls(ctx) ? "; Secure" : "");
}

bool wantsHtml(const Request& req) {
  auto a = req[http::field::accept];
  return std::string_view(a.data(), a.size()).find("text/html") != std::string_view::npos;
}

// Covers element text and double-quoted attributes; a single quote passes through unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The realm is escaped here but the note is not, so callers must pass plain text without markup.
std::string loginPage(const State& st, std::string_view note) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>{0}: sign in</title></head>\n"
      "<body><form method=\"post\" action=\"/login\"><h1>{0}</h1><p>{1}</p>\n"
      "<label>Access token <input type=\"password\" name=\"token\" "
      "autocomplete=\"current-password\" autofocus required></label>\n"
      "<button>Sign in</button></form></body></html>\n",
      htmlEscape(st.opts.realm), note);
}

void noStore(Response& res) {
  res.set(http::field::cache_control, "no-store");
}

void answerPage(Context& ctx, const State& st, http::status s, std::string_view note) {
  Response res{s, ctx.Req().version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  noStore(res);
  res.body() = Body::value_type(loginPage(st, note));
  res.prepare_payload();
  ctx.Reply(std::move(res));
}

// 401: the login form for a browser, the server's JSON error answer for others.
void unauthorized(Context& ctx, const State& st, Source from, bool wrong) {
  const auto status = http::status::unauthorized;
  ctx.SetError(HttpErrorText(status, wrong ? "invalid token" : "missing token"));
  if (wantsHtml(ctx.Req()))
    answerPage(ctx, st, status,
               wrong ? "That token is not valid." : "This site needs an access token.");
  else
    ctx.Message(status);
  // Both branches above have placed an answer in ctx; the header fields are added to it afterwards
  // so that page and JSON share them.
  auto* res = ctx.Answer();
  res->set(http::field::www_authenticate,
           wrong ? fmt::format("Bearer realm=\"{}\", error=\"invalid_token\"", st.opts.realm)
                 : fmt::format("Bearer realm=\"{}\"", st.opts.realm));
  noStore(*res);
  // A cookie that no longer opens anything is dropped, so the browser stops sending it.
  if (from == Source::cookie) res->set(http::field::set_cookie, cookieLine(st, ctx, "", true));
}

// Checks a presented token; a failure is answered here, slowed down. Null on failure.
asio::awaitable<const Token*> check(std::shared_ptr<State> st, Context& ctx,
                                    const Credential& cred) {
  const auto now = FailureThrottle::Clock::now();
  const auto addr = ctx.Remote().address();
  // The lock is tested before the token is compared, so even a right token gets 429 while the
  // address is locked.
  if (auto wait = st->throttle.Locked(addr, now)) {
    const auto status = http::status::too_many_requests;
    ctx.SetError(HttpErrorText(status, "too many failed attempts"));
    ctx.Message(status);
    // Rounded up to whole seconds and at least 1: a wait of 20 ms becomes "1", never "0".
    const auto secs = std::chrono::ceil<std::chrono::seconds>(*wait).count();
    ctx.Answer()->set(http::field::retry_after, std::to_string(std::max<long long>(secs, 1)));
    co_return nullptr;
  }
  if (const Token* t = st->opts.tokens.Match(cred.value)) co_return t;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The failure is recorded before the wait, so other requests from this address that arrive
  // meanwhile already see it.
  timer.expires_at(st->throttle.Failed(addr, now));
  // as_tuple returns the wait's error as a value instead of throwing it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  unauthorized(ctx, *st, cred.from, true);
  co_return nullptr;
}

void redirect(Context& ctx, std::string_view location) {
  Response res{http::status::see_other, ctx.Req().version()};
  res.set(http::field::location, location);
  noStore(res);
  res.content_length(0);
  ctx.Reply(std::move(res));
}

// GET and HEAD read the token from the query, POST from the form body, where '+' means a blank. An
// empty token in a POST counts as missing and is answered without the throttle.
asio::awaitable<void> login(std::shared_ptr<State> st, Context& ctx) {
  const auto& req = ctx.Req();
  std::optional<std::string> token;
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    token = ParamValue(QueryOf({req.target().data(), req.target().size()}), queryKey);
    if (!token) {
      answerPage(ctx, *st, http::status::ok, "This site needs an access token.");
      co_return;
    }
  } else if (req.method() == http::verb::post) {
    token = ParamValue(req.body(), queryKey, true);
    if (!token || token->empty()) {
      unauthorized(ctx, *st, Source::none, false);
      co_return;
    }
  } else {
    ctx.SetError(HttpErrorText(http::status::method_not_allowed, "Method Not Allowed"));
    ctx.Message(http::status::method_not_allowed);
    co_return;
  }
  // Marked as query for a POST as well: only Source::cookie makes unauthorized clear the browser's
  // cookie, and a failed login should leave it alone.
  const Credential cred{Source::query, std::move(*token)};
  if (!co_await check(st, ctx, cred)) co_return;
  redirect(ctx, "/");
  ctx.Answer()->set(http::field::set_cookie, cookieLine(*st, ctx, CookieEncode(cred.value), false));
}

asio::awaitable<void> guard(std::shared_ptr<State> st, Context& ctx, Next next) {
  const std::string_view target(ctx.Req().target().data(), ctx.Req().target().size());
  // Done before any path is answered, so refusals and logins are logged without the token too.
  if (auto shown = RedactQuery(target, queryKey); shown != target)
    ctx.SetLogTarget(std::move(shown));
  const auto path = TargetPath(target);
  if (path == "/login") {
    co_await login(st, ctx);
    co_return;
  }
  if (path == "/logout") {
    // Needs no credential, so a browser with a stale cookie can still log out.
    redirect(ctx, "/login");
    ctx.Answer()->set(http::field::set_cookie, cookieLine(*st, ctx, "", true));
    co_return;
  }
  const Credential cred = credentialOf(ctx.Req(), st->opts.cookie);
  if (cred.from == Source::none) {
    unauthorized(ctx, *st, Source::none, false);
    co_return;
  }
  const Token* t = co_await check(st, ctx, cred);
  if (!t) co_return;
  // Set before next runs, because the handlers behind this layer read it from the context.
  ctx.SetReadOnly(t->readOnly);
  co_await next(ctx);
}

// Copies of the layer share one State, and with it the throttle's counts.
struct AccessLayer {
  std::shared_ptr<State> st;
  // Not a coroutine: the state travels by value into the one that runs.
  asio::awaitable<void> operator()(Context& ctx, Next next) const { return guard(st, ctx, next); }
};

}  // namespace

Middleware Access(AccessOptions opts) {
  auto st = std::make_shared<State>();
  // Must come before the move below, which hands opts over.
  st->throttle = FailureThrottle(opts.throttle);
  st->opts = std::move(opts);
  return AccessLayer{std::move(st)};
}

}  // namespace web
