// Range requests: the Range header read against a file's size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace web {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeResult {
  enum Kind {
    Whole,          // no usable Range header: serve the whole file
    Partial,        // serve `ranges` (one: single part; several: multipart/byteranges)
    Unsatisfiable,  // 416
  } kind = Whole;
  std::vector<ByteRange> ranges;
};
// Interprets a Range header for a file of `size` bytes. A header in another unit is ignored;
// a malformed one, or one whose ranges all lie past the end, is unsatisfiable; one asking for
// more than 100 ranges or more bytes in total than the file holds is served whole.
RangeResult ParseRange(std::string_view header, std::uint64_t size);

}  // namespace web
