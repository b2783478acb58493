// Settings to access options: the tokens, the cookie's name and the realm.
#include "vekweb/access.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vekweb {

namespace {

// Turns the two settings into either usable options or an error text; with neither set, both stay
// unset. The single token and the file's lines go into one token set. Options are stored only as
// the last step, so every failure returns without them.
constexpr std::size_t tokenFileLimit = 1024 * 1024;

}  // namespace

AccessSettings LoadAccess(const std::string& token, const std::string& tokenfile) {
  AccessSettings out;
  if (token.empty() && tokenfile.empty()) return out;
  web::AccessOptions opts;
  opts.cookie = "vekweb_token";
  opts.realm = "vekweb";
  if (!token.empty() && !opts.tokens.Add(token)) {
    out.error = "token: a token is one or more visible ASCII characters, no blanks";
    return out;
  }
  if (!tokenfile.empty()) {
    std::ifstream in(tokenfile, std::ios::binary);
    if (!in) {
      out.error = fmt::format("tokenfile: open {}: {}", tokenfile, std::strerror(errno));
      return out;
    }
    std::string text;
    // One byte beyond the limit is requested: a file of 1048576 bytes passes, while a longer one
    // yields 1048577 and is refused without reading the rest.
    text.resize(tokenFileLimit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short file sets only eof and fail, so bad singles out real read errors.
    if (in.bad()) {
      out.error = fmt::format("tokenfile: read {}: {}", tokenfile, std::strerror(errno));
      return out;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > tokenFileLimit) {
      out.error = fmt::format("tokenfile: {} is larger than 1 MiB", tokenfile);
      return out;
    }
    if (auto err = opts.tokens.AddLines(text); !err.empty()) {
      out.error = fmt::format("tokenfile: {} {}", tokenfile, err);
      return out;
    }
    if (opts.tokens.Empty() && token.empty()) {
      out.error = fmt::format("tokenfile: {} holds no token", tokenfile);
      return out;
    }
  }
  out.options.emplace(std::move(opts));
  return out;
}

}  // namespace vekweb
