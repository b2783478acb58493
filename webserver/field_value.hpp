// Header field values: the optional white space around them.
#pragma once

#include <string_view>

namespace web {

// The value without the spaces and tabs that may surround it in a header field.
inline std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace web
