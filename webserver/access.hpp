// Access control by tokens: a layer that lets a request through only with a valid token, given
// as "Authorization: Bearer TOKEN", as the query parameter token=TOKEN, or in the cookie that its
// login answer sets for browsers (which cannot set headers on a WebSocket).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webserver/context.hpp"
#include "webserver/failure_throttle.hpp"
#include "webserver/tokens.hpp"

namespace web {

struct AccessOptions {
  TokenSet tokens;
  // The cookie set by the login answer.
  std::string cookie = "token";
  // Named on the login page and in WWW-Authenticate.
  std::string realm = "web";
  FailureThrottle::Options throttle;
};

// The layer. Without a credential: 401 with WWW-Authenticate: Bearer (and a login form for a
// client that takes HTML). With a wrong one: the same, slowed down per client address (see
// FailureThrottle), and 429 while that address has too many failures waiting. A token in the
// query is shown as token=REDACTED in the request log. It serves two paths of its own, without
// a token: /login (GET shows the form; GET with ?token= or POST of the form sets the cookie and
// redirects to /) and /logout (clears the cookie). A read-only token marks the request
// Context::ReadOnly. Keeps its state for the server's one thread.
Middleware Access(AccessOptions opts);

// The pieces, exposed for tests.

// The token of an Authorization header of the Bearer scheme (any letter case).
std::optional<std::string_view> BearerToken(std::string_view authorization);
// The decoded value of the first parameter `key` of a query (or form body) "a=1&b=2"; '+' reads
// as a blank only when `plusAsBlank`. Absent when there is none or its escapes are bad.
std::optional<std::string> ParamValue(std::string_view query, std::string_view key,
                                      bool plusAsBlank = false);
// The query part of a request target ("" when it has none).
std::string_view QueryOf(std::string_view target);
// The target with the value of every query parameter `key` replaced by REDACTED; unchanged when
// it has none.
std::string RedactQuery(std::string_view target, std::string_view key);
// The decoded value of cookie `name` in a Cookie header.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);
// A token as a cookie value: '%', '"', ',', ';' and '\' percent-encoded.
std::string CookieEncode(std::string_view token);

}  // namespace web
