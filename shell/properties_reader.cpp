// Java properties: "#"/"!" comments, key=value, key:value or key value, backslash line
// continuation, \t \n \r \f \uXXXX escapes; dotted keys nest.
#include <fmt/format.h>

#include "shell/readers.hpp"
#include "vek/utf8.hpp"

namespace shell {
namespace {

// Reads properties text line by line, first joining continued lines, then splitting key from
// value, and only then resolving escapes. That order matters: an escaped separator such as \= must
// still carry its backslash while the end of the key is sought. Each finished pair goes to the
// LineTree as text, under its dotted key.
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\f';
}

size_t trailingBackslashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escapes of one key or value.
std::string unescape(std::string_view s, size_t line) {
  std::string out;
  char32_t highSurrogate = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash with nothing after it is dropped.
    if (c != '\\' || i + 1 == s.size()) {
      if (highSurrogate)
        throw FileError(fmt::format("line {}: \\u escape of half a character", line));
      if (c != '\\') out += c;
      continue;
    }
    char e = s[++i];
    if (e != 'u') {
      if (highSurrogate)
        throw FileError(fmt::format("line {}: \\u escape of half a character", line));
      switch (e) {
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 'f':
          out += '\f';
          break;
        default:
          out += e;  // \= \: \# \! \\ \space and any other character stand for themselves
      }
      continue;
    }
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      // i stands on the last character used, so the digit to read is at i + 1. Input that ends
      // early gives -1, the same as a character that is no hexadecimal digit.
      int d = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
      if (d < 0) throw FileError(fmt::format("line {}: \\u needs four hexadecimal digits", line));
      cp = cp * 16 + static_cast<char32_t>(d);
      ++i;
    }
    // The first half of a pair gives no character yet. It waits in highSurrogate, where 0 means
    // none, and the very next item must be the second half; anything else throws.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (highSurrogate)
        throw FileError(fmt::format("line {}: \\u escape of half a character", line));
      highSurrogate = cp;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (!highSurrogate)
        throw FileError(fmt::format("line {}: \\u escape of half a character", line));
      cp = 0x10000 + ((highSurrogate - 0xD800) << 10) + (cp - 0xDC00);
      highSurrogate = 0;
    } else if (highSurrogate) {
      throw FileError(fmt::format("line {}: \\u escape of half a character", line));
    }
    vek::AppendUtf8(out, cp);
  }
  if (highSurrogate) throw FileError(fmt::format("line {}: \\u escape of half a character", line));
  return out;
}

}  // namespace

Value ReadProperties(std::string_view text) {
  LineTree tree;
  auto lines = SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view first = lines[n];
    // Taken before the joining below moves n on, so errors name the line where the entry starts.
    size_t lineNo = n + 1;
    size_t p = 0;
    while (p < first.size() && space(first[p])) ++p;
    if (p == first.size() || first[p] == '#' || first[p] == '!') continue;
    // Join continued lines: an odd number of trailing backslashes escapes the line break.
    std::string logical(first.substr(p));
    // Two backslashes at the end are one escaped backslash and do not continue the line; three are
    // that plus a continuation. Removing the odd one leaves an even number, so the joined text can
    // be tested again the same way.
    while (trailingBackslashes(logical) % 2 == 1) {
      logical.pop_back();
      // The file ends after a continuation: the entry keeps what it has so far.
      if (++n == lines.size()) break;
      std::string_view next = lines[n];
      size_t q = 0;
      while (q < next.size() && space(next[q])) ++q;
      logical.append(next.substr(q));
    }
    // The key ends at the first unescaped '=', ':' or white space.
    size_t k = 0;
    while (k < logical.size()) {
      char c = logical[k];
      if (c == '\\') {
        // Skips the escaped character as well, so that a\=b=c splits at the second "=" and gives
        // the key "a=b".
        k += 2;
        continue;
      }
      if (c == '=' || c == ':' || space(c)) break;
      ++k;
    }
    k = std::min(k, logical.size());
    std::string key = unescape(std::string_view(logical).substr(0, k), lineNo);
    size_t v = k;
    while (v < logical.size() && space(logical[v])) ++v;
    // At most one "=" or ":" is taken as the separator, so "a==b" gives "=b". With white space
    // alone as separator this step does nothing.
    if (v < logical.size() && (logical[v] == '=' || logical[v] == ':')) ++v;
    while (v < logical.size() && space(logical[v])) ++v;
    std::string value = unescape(std::string_view(logical).substr(v), lineNo);
    if (key.empty()) throw FileError(fmt::format("line {}: a value without a key", lineNo));
    tree.Set(key, Value::Text(std::move(value)));
  }
  return tree.Take();
}

}  // namespace shell
