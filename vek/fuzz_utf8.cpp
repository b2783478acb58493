// Fuzzes the UTF-8 check against the decoder, and the decoder against the encoder: a text is
// well-formed exactly when the decoder reads it through; every character read is a scalar value
// whose encoding is the bytes it was read from; where the decoder reads nothing, no encoding of
// any scalar value starts.
#include <cstdlib>
#include <string>
#include <string_view>

#include "vek/utf8.hpp"

namespace {

bool scalar(char32_t c) {
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// Whether some scalar value's encoding is a prefix of s: decode the bit pattern of each length
// without any of the decoder's range rules and re-encode.
bool someEncodingStarts(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    char32_t c = n == 1 ? b0 : b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(s[k]) & 0x3F);
    if (!scalar(c)) continue;
    std::string enc;
    vek::AppendUtf8(enc, c);
    if (enc == s.substr(0, n)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  bool readThrough = true;
  for (std::size_t i = 0; i < s.size();) {
    const vek::Utf8Char c = vek::DecodeUtf8(s, i);
    if (c.size == 0) {
      if (c.cp != 0 || someEncodingStarts(s.substr(i))) std::abort();
      readThrough = false;
      ++i;
      continue;
    }
    if (c.size > 4 || !scalar(c.cp)) std::abort();
    std::string enc;
    vek::AppendUtf8(enc, c.cp);
    if (enc != s.substr(i, c.size)) std::abort();
    i += c.size;
  }
  if (vek::ValidUtf8(s) != readThrough) std::abort();
  return 0;
}
