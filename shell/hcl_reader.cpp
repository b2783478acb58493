// HCL: attributes (name = value), blocks with labels (name "label" { ... }) that nest, strings
// with escapes, heredocs (<<EOF, <<-EOF), numbers, booleans, null, lists and objects, comments
// (#, //, /* */). Interpolations are kept as written: nothing is evaluated.
#include <fmt/format.h>

#include <charconv>

#include "shell/readers.hpp"
#include "vek/utf8.hpp"

namespace shell {
namespace {

// Reads HCL by recursive descent into a tree of Value nodes. Body handles the items of a file,
// block or object and calls Expr for each value, and Expr calls Body again for objects and itself
// for list elements, both passing a depth that is checked against this limit so that input cannot
// exhaust the stack. All methods share one position in the text, with the line and line start kept
// beside it for error messages. The first error throws FileError and ends the parse.
constexpr int maxDepth = maxNesting;

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Value File() {
    Value body = Value::Map();
    Body(body, '\0', 0);
    return body;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    // The column counts bytes from 1, so a character of several UTF-8 bytes moves it by more than
    // one.
    throw FileError(fmt::format("line {}, column {}: {}", line_, p_ - lineStart_ + 1, what));
  }

  bool end() const { return p_ >= t_.size(); }
  // Gives '\0' past the end, so callers can look ahead without a bounds check of their own.
  char peek(size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : '\0'; }
  char next() {
    char c = t_[p_++];
    if (c == '\n') {
      ++line_;
      lineStart_ = p_;
    }
    return c;
  }

  // Skips blanks and comments, and line breaks too when newlines is true.
  void skip(bool newlines) {
    while (!end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        next();
      } else if (c == '\n') {
        // The line break is left in place because Body needs to see it as the end of an item.
        if (!newlines) break;
        next();
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!end() && peek() != '\n') next();
      } else if (c == '/' && peek(1) == '*') {
        next();
        next();
        while (!(peek() == '*' && peek(1) == '/')) {
          if (end()) fail("comment /* not closed");
          next();
        }
        next();
        next();
      } else {
        break;
      }
    }
  }

  static bool identStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  static bool identChar(char c) {
    return identStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }

  std::string ident() {
    std::string s;
    while (!end() && identChar(peek())) s += next();
    return s;
  }

  // A name: identifier or quoted string.
  std::string name() {
    if (peek() == '"') return quoted();
    if (!identStart(peek())) fail("expected a name");
    return ident();
  }

  // Items of a file, block or object, separated by line breaks or commas, up to the closing char.
  void Body(Value& body, char close, int depth) {
    if (depth > maxDepth) fail("nested too deeply");
    for (;;) {
      skip(true);
      // A file ends with the text and a nested body with its closing brace, which is consumed
      // here.
      if (close == '\0' ? end() : peek() == close) {
        if (!end()) next();
        return;
      }
      if (end()) fail(fmt::format("\"{}\" missing", close));
      std::string key = name();
      skip(false);
      if (peek() == '=' || peek() == ':') {
        next();
        skip(false);
        // Entries are appended in source order; a repeated name gives a second entry and is not
        // merged here.
        body.map.emplace_back(std::move(key), Expr(depth + 1));
      } else {
        // A block: labels, then a body that nests below the name and every label.
        std::vector<std::string> labels;
        while (peek() == '"' || identStart(peek())) {
          labels.push_back(name());
          skip(false);
        }
        if (peek() != '{') fail(fmt::format("expected \"=\" or \"{{\" after \"{}\"", key));
        next();
        Value inner = Value::Map();
        Body(inner, '}', depth + 1);
        // Wraps from the innermost label outwards: for a "b" "c" { x = 1 } the body goes under c,
        // then that under b, giving a.b.c.x = 1.
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
          Value wrap = Value::Map();
          wrap.map.emplace_back(*it, std::move(inner));
          inner = std::move(wrap);
        }
        body.map.emplace_back(std::move(key), std::move(inner));
      }
      // After an item: a comma, a line break, a comment or the end of the body.
      skip(false);
      if (peek() == ',') {
        next();
      } else if (!end() && peek() != '\n' && peek() != close) {
        fail("expected a line break after the value");
      }
    }
  }

  Value Expr(int depth) {
    if (depth > maxDepth) fail("nested too deeply");
    char c = peek();
    if (c == '"') return Value::Text(quoted());
    if (c == '<' && peek(1) == '<') return Value::Text(heredoc());
    if (c == '[') {
      next();
      Value list = Value::List();
      for (;;) {
        skip(true);
        if (peek() == ']') {
          next();
          return list;
        }
        if (end()) fail("\"]\" missing");
        list.list.push_back(Expr(depth + 1));
        skip(true);
        if (end()) fail("\"]\" missing");
        // After a comma the loop looks for "]" first, so a trailing comma as in [1, 2,] is
        // accepted.
        if (peek() == ',')
          next();
        else if (peek() != ']')
          fail("expected \",\" or \"]\" in the list");
      }
    }
    if (c == '{') {
      next();
      Value obj = Value::Map();
      Body(obj, '}', depth + 1);
      return obj;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (identStart(c)) {
      size_t col = p_;
      std::string word = ident();
      if (word == "true") return Value::Bool(true);
      if (word == "false") return Value::Bool(false);
      if (word == "null") return Value::Null();
      // Goes back to the start of the word so that the error column points there. An identifier
      // holds no line break, so the line count stays right.
      p_ = col;
      fail(fmt::format("\"{}\" is an expression; only literal values are read", word));
    }
    fail("expected a value");
  }

  Value number() {
    size_t start = p_;
    if (peek() == '-') next();
    // Returns how many digits it passed, so that each part of the number can insist on at least
    // one.
    auto digits = [&] {
      size_t n = 0;
      while (peek() >= '0' && peek() <= '9') next(), ++n;
      return n;
    };
    if (digits() == 0) fail("expected a number");
    bool whole = true;
    if (peek() == '.') {
      whole = false;
      next();
      if (digits() == 0) fail("expected digits after \".\"");
    }
    if (peek() == 'e' || peek() == 'E') {
      whole = false;
      next();
      if (peek() == '+' || peek() == '-') next();
      if (digits() == 0) fail("expected digits in the exponent");
    }
    std::string_view s = t_.substr(start, p_ - start);
    // 1 becomes an integer, while 1.0 and 1e3 become floats. When ParseInt gives no result for
    // whole digits, they are read as a double instead.
    if (whole) {
      if (auto i = ParseInt(s)) return Value::Int(*i);
    }
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    return Value::Float(d);
  }

  int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    fail("expected a hexadecimal digit");
  }

  std::string quoted() {
    next();  // "
    std::string out;
    for (;;) {
      if (end() || peek() == '\n') fail("string not closed on its line");
      char c = next();
      if (c == '"') return out;
      // For "$${a}" this writes one "$" and leaves the "{" to the next round, where it is an
      // ordinary character, so the value is "${a}".
      if ((c == '$' || c == '%') && peek() == c && peek(1) == '{') {
        next();  // $${ and %%{ stand for a literal ${ and %{
        out += c;
        continue;
      }
      if ((c == '$' || c == '%') && peek() == '{') {
        // An interpolation or directive, kept as written up to its matching brace.
        out += c;
        int depth = 0;
        // The first character taken is the opening brace, which raises the depth to 1, and the
        // loop stops when it is back at 0. Quotes inside are copied like other characters, so they
        // do not end the string.
        do {
          if (end() || peek() == '\n') fail("interpolation not closed");
          char d = next();
          depth += d == '{' ? 1 : d == '}' ? -1 : 0;
          out += d;
        } while (depth > 0);
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (end()) fail("string not closed");
      const char e = next();
      if (char u = CommonEscape(e)) {
        out += u;
        continue;
      }
      switch (e) {
        case 'u':
        case 'U': {
          char32_t cp = 0;
          for (int k = 0; k < (e == 'u' ? 4 : 8); ++k)
            cp = cp * 16 + static_cast<char32_t>(hex(end() ? '\0' : next()));
          // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
          if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) fail("escape of no character");
          vek::AppendUtf8(out, cp);
          break;
        }
        default:
          fail(fmt::format("unknown escape \\{}", e));
      }
    }
  }

  std::string heredoc() {
    next();
    next();
    bool indented = peek() == '-';
    if (indented) next();
    std::string marker = ident();
    if (marker.empty()) fail("expected the heredoc's end marker");
    // Also passes over the carriage return of a CRLF line end, which would otherwise fail the next
    // check.
    skip(false);
    if (peek() != '\n') fail("expected a line break after the heredoc marker");
    next();
    std::vector<std::string_view> lines;
    for (;;) {
      if (end()) fail(fmt::format("heredoc end marker \"{}\" missing", marker));
      size_t s = p_;
      while (!end() && peek() != '\n') next();
      std::string_view l = t_.substr(s, p_ - s);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      std::string_view bare = l;
      while (!bare.empty() && (bare.front() == ' ' || bare.front() == '\t')) bare.remove_prefix(1);
      // The end marker may be indented in both forms. The line break after it is not consumed, so
      // Body finds the end of the item there.
      if (bare == marker) break;
      lines.push_back(l);
      if (!end()) next();
    }
    size_t cut = 0;
    if (indented) {
      // <<- removes the smallest indentation of the non-blank lines.
      cut = std::string_view::npos;
      // With lines indented by four and two blanks the cut is 2, which leaves two blanks on the
      // first and none on the second. A tab counts as one character, like a space.
      for (auto l : lines) {
        size_t n = l.find_first_not_of(" \t");
        if (n != std::string_view::npos) cut = std::min(cut, n);
      }
      // Without this, a heredoc of blank lines alone would keep npos as its cut and lose their
      // white space.
      if (cut == std::string_view::npos) cut = 0;
    }
    std::string out;
    for (auto l : lines) {
      // A blank line shorter than the cut becomes empty; calling substr beyond its end would
      // throw.
      out.append(l.size() >= cut ? l.substr(cut) : std::string_view());
      out += '\n';
    }
    return out;
  }

  // Refers to the caller's text without owning it, so that text must outlive the parser. The lines
  // gathered in heredoc are views into it as well.
  std::string_view t_;
  size_t p_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;
};

}  // namespace

Value ReadHcl(std::string_view text) {
  return Parser(text).File();
}

}  // namespace shell
