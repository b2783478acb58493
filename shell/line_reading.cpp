// Helpers of the line-based readers (properties, dotenv, ini).
#include <fmt/format.h>

#include "shell/readers.hpp"

namespace shell {

// Cuts text into lines, translates the escapes shared by the line-based readers, and collects
// their keys in a LineTree. The lines are views into the text, which must outlive them. Set has to
// come before Take, since Take moves the tree out while index_ still holds positions in it.
char CommonEscape(char e) {
  switch (e) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
    case '\\':
      return e;
    default:
      return 0;
  }
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the \n of a \r\n pair, which would otherwise count as an extra empty line and
      // shift the line numbers in messages.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void LineTree::Set(std::string_view key, Value v) {
  std::string k = Lower(key);
  // emplace leaves an existing entry alone, so a later value replaces the old one at the position
  // of the first.
  auto [it, fresh] = index_.emplace(k, root_.map.size());
  if (fresh) {
    root_.map.emplace_back(std::move(k), std::move(v));
    return;
  }
  Value& old = root_.map[it->second].second;
  bool section = v.type == Value::Type::Map;
  if ((old.type == Value::Type::Map) != section) {
    throw FileError(
        fmt::format("key \"{}\" is both a value and a section", root_.map[it->second].first));
  }
  if (!section) old = std::move(v);  // a section named again keeps its keys
}

}  // namespace shell
