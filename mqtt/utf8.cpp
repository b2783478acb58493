// UTF-8 check by the table of well-formed byte sequences (RFC 3629, section 4).
#include "mqtt/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace mqtt {

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  auto cont = [](std::uint8_t b, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return b >= lo && b <= hi;
  };
  while (p < end) {
    const std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    const std::size_t left = std::size_t(end - p);
    if (b >= 0xC2 && b <= 0xDF) {
      if (left < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // E0: no overlong forms below U+0800; ED: no surrogates U+D800-U+DFFF.
      const std::uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
      if (left < 3 || !cont(p[1], lo, hi) || !cont(p[2])) return false;
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // F0: no overlong forms below U+10000; F4: nothing above U+10FFFF.
      const std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
      if (left < 4 || !cont(p[1], lo, hi) || !cont(p[2]) || !cont(p[3])) return false;
      p += 4;
    } else {
      return false;  // a continuation byte first, C0/C1 (overlong), F5-FF
    }
  }
  return true;
}

}  // namespace mqtt
