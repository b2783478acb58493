// Token list and constant-time matching.
#include "webserver/tokens.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace web {

namespace {

// Holds accepted tokens beside their SHA-256 digests and finds a presented text by digest. Lines
// of a token file are trimmed and lose their prefix before Add checks the characters and appends
// to both vectors. Those vectors share indexes, so a match in digests_ picks its entry in tokens_.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

TokenSet::Digest TokenSet::digest(std::string_view text) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != d.size())
    throw std::runtime_error("sha256 failed");
  return d;
}

bool TokenSet::Add(std::string text, bool readOnly) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  // Hashed before the next line moves text away; if hashing throws, both vectors are still
  // unchanged.
  digests_.push_back(digest(text));
  tokens_.push_back({std::move(text), readOnly});
  return true;
}

std::string TokenSet::AddLines(std::string_view text) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // Without the npos test, nl + 1 would wrap to 0 and the last line would be read again without
    // end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    bool readOnly = false;
    // Just one prefix is removed, so "rw:ro:literal" yields the token "ro:literal".
    if (line.starts_with("ro:")) {
      readOnly = true;
      line.remove_prefix(3);
    } else if (line.starts_with("rw:")) {
      line.remove_prefix(3);
    }
    // Tokens from lines before a bad one stay in the set.
    if (!Add(std::string(line), readOnly))
      return fmt::format("line {}: a token is one or more visible ASCII characters, no blanks",
                         number);
  }
  return {};
}

// The result points into tokens_, so a later Add can invalidate it. If a text was added twice, the
// later entry wins.
const Token* TokenSet::Match(std::string_view presented) const {
  const Digest d = digest(presented);
  const Token* found = nullptr;
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    const bool same = CRYPTO_memcmp(d.data(), digests_[i].data(), d.size()) == 0;
    // No early exit and no branch on the comparison's outcome beyond this pick.
    found = same ? &tokens_[i] : found;
  }
  return found;
}

}  // namespace web
