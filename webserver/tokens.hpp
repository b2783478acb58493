// The access tokens a server accepts, and the comparison that shows neither their content nor
// their length in the time it takes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct Token {
  std::string text;  // as given
  bool readOnly = false;
};

class TokenSet {
 public:
  // Adds one token; false when it is empty or holds a character outside '!' to '~' (such a token
  // could not travel in a header, a cookie or a query unchanged).
  bool Add(std::string text, bool readOnly = false);
  // Adds the tokens of a token file: one a line, surrounding blanks dropped; blank lines and lines
  // starting with # are skipped; "ro:" before a token makes it read-only, "rw:" (the default) says
  // it may send too. Returns the error text naming the first bad line by number (never its
  // content), empty on success.
  std::string AddLines(std::string_view text);

  bool Empty() const { return tokens_.empty(); }
  std::size_t Size() const { return tokens_.size(); }

  // The token equal to `presented`, or null. Every token is compared, each by its SHA-256 digest
  // with CRYPTO_memcmp, so the time depends on neither where a match is nor how long the tokens
  // are.
  const Token* Match(std::string_view presented) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view text);
  std::vector<Token> tokens_;
  std::vector<Digest> digests_;
};

}  // namespace web
