// Entity tags compared as If-Match and If-None-Match ask.
#pragma once

#include <string_view>

namespace web {

// Whether an If-None-Match / If-Match list holds `etag` ("*" matches any); weak comparison for
// If-None-Match, strong for If-Match.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak);

}  // namespace web
