// Fuzz target for the access layer's parsing of credentials: Authorization headers, queries,
// cookies and token files. Checks that a redacted target gives no token value back and that a
// valid token survives the cookie's encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webserver/access.hpp"
#include "webserver/tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto t = web::BearerToken(in)) {
    if (t->empty() || t->front() == ' ' || t->back() == ' ') std::abort();
  }

  const std::string redacted = web::RedactQuery(in, "token");
  if (auto v = web::ParamValue(web::QueryOf(redacted), "token")) {
    if (!v->empty() && *v != "REDACTED") std::abort();
  }
  (void)web::ParamValue(web::QueryOf(in), "token", true);
  (void)web::CookieValue(in, "vekweb_token");

  web::TokenSet set;
  (void)set.AddLines(in);
  web::TokenSet one;
  if (one.Add(std::string(in))) {
    if (web::CookieValue("a=b; vekweb_token=" + web::CookieEncode(in), "vekweb_token") != in)
      std::abort();
    if (!one.Match(in)) std::abort();
  }
  return 0;
}
