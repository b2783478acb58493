// The Range header.
#include "webserver/byte_ranges.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "webserver/field_value.hpp"

namespace web {

namespace {

// Turns a Range header into byte spans of a file of known size. The header is split at its first
// '=', then at commas, and each part at its first dash into a suffix, open or closed range. Syntax
// errors return at once, while well-formed parts that select nothing are dropped and judged
// together at the end.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  // Nineteen digits stay below 2^64, so the sum below cannot wrap.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

RangeResult ParseRange(std::string_view header, std::uint64_t size) {
  RangeResult whole;
  RangeResult bad;
  bad.kind = RangeResult::Unsatisfiable;
  header = TrimOws(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return bad;
  std::string unit(TrimOws(header.substr(0, eq)));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return whole;
  std::string_view set = header.substr(eq + 1);
  RangeResult out;
  out.kind = RangeResult::Partial;
  std::size_t count = 0;
  bool any = false;
  std::uint64_t total = 0;
  while (true) {
    auto comma = set.find(',');
    auto part = TrimOws(set.substr(0, comma));
    if (!part.empty()) {
      any = true;
      // Empty parts between commas do not count towards the limit.
      if (++count > 100) return whole;
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return bad;
      auto a = TrimOws(part.substr(0, dash));
      auto b = TrimOws(part.substr(dash + 1));
      if (a.empty()) {
        auto suffix = parseNumber(b);
        if (!suffix) return bad;
        if (*suffix > 0 && size > 0) {
          // With size 10, "-30" is cut to 10 and gives {0, 10}; "-3" gives {7, 3}.
          std::uint64_t n = std::min(*suffix, size);
          out.ranges.push_back({size - n, n});
        }
      } else {
        auto first = parseNumber(a);
        if (!first) return bad;
        // An empty file has no last byte, and size - 1 would wrap.
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (!b.empty()) {
          auto l = parseNumber(b);
          if (!l || *l < *first) return bad;
          last = std::min(*l, last);
        }
        // This check also keeps the length from wrapping when first lies past last. For "8-100" of
        // 10 bytes, last is 9 and the length 2.
        if (*first < size) out.ranges.push_back({*first, last - *first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!any) return bad;
  if (out.ranges.empty()) return bad;
  for (const auto& r : out.ranges) total += r.length;
  // Overlapping ranges are summed as they stand, so repeats can exceed the size.
  if (total > size) return whole;
  return out;
}

}  // namespace web
