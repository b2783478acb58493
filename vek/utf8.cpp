// UTF-8 by the table of well-formed byte sequences (RFC 3629, section 4): the lead byte fixes the
// length and the range of the second byte; every other byte is a plain continuation.
#include "vek/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vek {

namespace {

// Length and the allowed range of the second byte for a lead byte; length 0 for a byte that
// starts no sequence (a continuation byte, C0/C1 which could only start overlong forms, F5-FF).
struct Lead {
  std::uint8_t size, lo, hi;
};

constexpr Lead lead(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms below U+0800
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms below U+10000
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// Size of the well-formed sequence at p (p < end), 0 when there is none.
std::size_t sequenceSize(const std::uint8_t* p, const std::uint8_t* end) {
  const Lead l = lead(p[0]);
  if (l.size <= 1) return l.size;
  if (std::size_t(end - p) < l.size) return 0;
  if (p[1] < l.lo || p[1] > l.hi) return 0;
  for (std::size_t k = 2; k < l.size; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return l.size;
}

}  // namespace

Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
  const std::size_t n = sequenceSize(p, reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
  switch (n) {
    case 1:
      return {p[0], 1};
    case 2:
      return {char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F), 2};
    case 3:
      return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    case 4:
      return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                  char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
              4};
    default:
      return {};
  }
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Payloads are mostly ASCII: skip eight bytes with no high bit at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080u) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = sequenceSize(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace vek
