// Entity tag lists.
#include "webserver/validators.hpp"

#include "webserver/field_value.hpp"

namespace web {

// Walks a comma-separated list of entity tags until one matches, "*" is met or the list ends.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  auto opaque = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  // A weak etag fails strong comparison even against an identical member; only "*" still matches
  // it.
  const bool etagWeak = etag.substr(0, 2) == "W/";
  while (true) {
    auto comma = list.find(',');
    auto t = TrimOws(list.substr(0, comma));
    if (t == "*") return true;
    if (!t.empty()) {
      if (weak) {
        if (opaque(t) == opaque(etag)) return true;
      } else if (!etagWeak && t.substr(0, 2) != "W/" && t == etag) {
        return true;
      }
    }
    // Tested before the advance, since npos + 1 is 0 and would repeat the same member forever.
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace web
