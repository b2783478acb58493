// HTTP dates: the Date, Last-Modified and If-(Un)Modified-Since texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms on input; IMF-fixdate on output).
std::string HttpDate(std::chrono::system_clock::time_point t);
// The Date header of an answer sent now: formatted once per second and thread.
const std::string& HttpDateNow();
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);

}  // namespace web
