// HTTP dates in and out.
#include "webserver/http_date.hpp"

#include <fmt/format.h>

#include <ctime>

namespace web {

// Converts between system_clock time points and HTTP header dates, in GMT and whole seconds.
// HttpDateNow formats through HttpDate but keeps the text per thread, so it is rebuilt only when
// the second changes. Parsing tries three layouts in turn and yields nullopt if none fits.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  // Fixed English names keep the output independent of the process locale; tm_wday counts from
  // Sunday as 0.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The reference is to thread-local text that a later call on the same thread may overwrite.
const std::string& HttpDateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t s = std::chrono::system_clock::to_time_t(now);
  if (s != second) {
    text = HttpDate(now);
    second = s;
  }
  return text;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  // strptime needs a null-terminated string, which a string_view does not guarantee.
  std::string text(s);
  static constexpr const char* formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* f : formats) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), f, &tm);
    // The layout must consume the whole input, so trailing characters after "GMT" reject it.
    if (end && *end == '\0') {
      std::time_t t = ::timegm(&tm);
      if (t == static_cast<std::time_t>(-1)) return std::nullopt;
      return std::chrono::system_clock::from_time_t(t);
    }
  }
  return std::nullopt;
}

}  // namespace web
