// The static website: files below one directory, with content types, validators, conditional
// and range requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/context.hpp"

namespace web {

// Serves the file named by the route's "*" parameter (decoded) below `root`. The path is cleaned
// against "/" first; symbolic links are followed only while they stay below `root` (checked by
// the kernel on open), anything else is 404. A directory serves its index.html.
Handler StaticFiles(std::string root);

// "/"-rooted lexical cleaning: "." and ".." resolved, repeated slashes folded, no trailing slash.
std::string CleanPath(std::string_view p);

// Content type from the file name's extension; empty when the name tells nothing.
std::string TypeByName(std::string_view name);
// Content type from the first bytes of the content (up to 512 are looked at).
std::string TypeByContent(std::string_view head);

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms on input; IMF-fixdate on output).
std::string HttpDate(std::chrono::system_clock::time_point t);
// The Date header of an answer sent now: formatted once per second and thread.
const std::string& HttpDateNow();
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);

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

// Whether an If-None-Match / If-Match list holds `etag` ("*" matches any); weak comparison for
// If-None-Match, strong for If-Match.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak);

}  // namespace web
