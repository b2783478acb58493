// ini: [section] and [section.sub] headers, key = value or key: value, ";" and "#" comments
// (whole lines, or after white space), "..." with \" \\ \n \t \r escapes, '...' literal.
#include <fmt/format.h>

#include "shell/readers.hpp"

namespace shell {
namespace {

// Turns ini text into a flat tree of dotted keys in one pass over its lines. ReadIni remembers the
// section named last and puts it before each key that follows, so "a=1" under "[s]" is stored as
// "s.a"; keys ahead of the first header get no prefix. trim and onlyComment work on pieces of a
// line, value reads what follows the separator, and LineTree settles repeated keys.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool onlyComment(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == ';' || rest.front() == '#';
}

std::string value(std::string_view s, size_t line) {
  s = trim(s);
  if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
    char q = s.front();
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == q) {
        // Only white space or a comment may follow the closing quote: "x" ; c passes, "x" y is
        // refused.
        if (!onlyComment(s.substr(i + 1))) {
          throw FileError(fmt::format("line {}: text after the closing quote", line));
        }
        return out;
      }
      if (c == '\\' && q == '"' && i + 1 < s.size()) {
        const char e = s[++i];
        if (char u = CommonEscape(e)) {
          out += u;
        } else {
          // CommonEscape gave 0, so the backslash is kept as well and \q stays \q.
          out += '\\';
          out += e;
        }
        continue;
      }
      out += c;
    }
    // A quoted value cannot go on to the next line, because s ends where its line ends.
    throw FileError(fmt::format("line {}: quote {} not closed", line, q));
  }
  // Unquoted: a comment starts at ";" or "#" after white space.
  for (size_t i = 1; i < s.size(); ++i) {
    if ((s[i] == ';' || s[i] == '#') && (s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return std::string(trim(s.substr(0, i)));
    }
  }
  return std::string(s);
}

}  // namespace

Value ReadIni(std::string_view text) {
  LineTree tree;
  std::string section;
  auto lines = SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    size_t line = n + 1;
    std::string_view l = trim(lines[n]);
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      size_t close = l.find(']');
      if (close == std::string_view::npos)
        throw FileError(fmt::format("line {}: \"]\" missing", line));
      if (!onlyComment(l.substr(close + 1))) {
        throw FileError(fmt::format("line {}: text after the section name", line));
      }
      std::string_view name = trim(l.substr(1, close - 1));
      if (name.empty()) throw FileError(fmt::format("line {}: empty section name", line));
      section = std::string(name);
      // Recorded before any key is seen, so a section without keys is kept. Set throws if an
      // earlier line gave this name a value.
      tree.Set(section, Value::Map());
      continue;
    }
    size_t eq = l.find_first_of("=:");
    if (eq == std::string_view::npos) {
      throw FileError(fmt::format("line {}: expected \"key = value\" or \"[section]\"", line));
    }
    std::string_view key = trim(l.substr(0, eq));
    if (key.empty()) throw FileError(fmt::format("line {}: a value without a key", line));
    std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
    tree.Set(full, Value::Text(value(l.substr(eq + 1), line)));
  }
  return tree.Take();
}

}  // namespace shell
