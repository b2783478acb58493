// dotenv: KEY=value lines, optional "export ", "#" comments, '...' taken literally,
// "..." with \n \r \t \" \\ \$ escapes (both may span lines); no variable expansion.
#include <fmt/format.h>

#include "shell/readers.hpp"

namespace shell {
namespace {

// Walks the text once with a cursor and turns each assignment into one entry of a LineTree. The
// reader loop skips blank and comment lines, reads a name and "=", and then takes the value either
// through quoted, which may cross line ends, or as the bare rest of the line. The cursor counts
// lines as it passes them, so errors can name the place.
class Cursor {
 public:
  explicit Cursor(std::string_view t) : t_(t) {}
  bool End() const { return p_ >= t_.size(); }
  char Peek() const { return End() ? '\0' : t_[p_]; }
  // The caller must check End first. Line breaks have to be consumed here, because the places that
  // advance p_ directly do not count lines.
  char Next() {
    char c = t_[p_++];
    if (c == '\n') ++line_;
    return c;
  }
  bool AtLineEnd() const { return End() || Peek() == '\n' || Peek() == '\r'; }
  void SkipBlanks() {
    while (!End() && (Peek() == ' ' || Peek() == '\t')) ++p_;
  }
  void SkipLineEnd() {
    if (!End() && Peek() == '\r') ++p_;
    if (!End() && Peek() == '\n') Next();
  }
  void SkipRestOfLine() {
    while (!AtLineEnd()) ++p_;
    SkipLineEnd();
  }
  bool Take(std::string_view word) {
    if (t_.substr(p_).starts_with(word)) {
      p_ += word.size();
      return true;
    }
    return false;
  }
  size_t Line() const { return line_; }

 private:
  std::string_view t_;
  size_t p_ = 0;
  size_t line_ = 1;
};

bool nameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool nameChar(char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::string quoted(Cursor& c, char quote, size_t startLine) {
  std::string out;
  for (;;) {
    if (c.End()) throw FileError(fmt::format("line {}: quote {} not closed", startLine, quote));
    char ch = c.Next();
    if (ch == quote) return out;
    if (ch == '\r' && c.Peek() == '\n') continue;  // CRLF inside a value is one line break
    // Within single quotes a backslash is an ordinary character, so it cannot protect a closing
    // quote.
    if (ch != '\\' || quote == '\'') {
      out += ch;
      continue;
    }
    // Goes back to the top of the loop, which reports the unclosed quote.
    if (c.End()) continue;
    const char e = c.Next();
    if (char u = e == '$' ? '$' : CommonEscape(e)) {
      out += u;
    } else {
      out += '\\';
      out += e;  // an unknown escape stays as written
    }
  }
}

}  // namespace

Value ReadDotenv(std::string_view text) {
  LineTree tree;
  Cursor c(text);
  while (!c.End()) {
    c.SkipBlanks();
    if (c.AtLineEnd()) {
      c.SkipLineEnd();
      continue;
    }
    if (c.Peek() == '#') {
      c.SkipRestOfLine();
      continue;
    }
    // Saved now because a quoted value may move the cursor several lines on.
    size_t line = c.Line();
    // The blank is part of the match, so a variable called "export" or "exported" is still read as
    // a name.
    if (c.Take("export ") || c.Take("export\t")) c.SkipBlanks();
    std::string key;
    while (!c.AtLineEnd() && nameChar(c.Peek())) key += c.Next();
    c.SkipBlanks();
    if (key.empty() || c.Peek() != '=') {
      throw FileError(fmt::format("line {}: expected NAME=value", line));
    }
    if (!nameStart(key.front())) {
      throw FileError(fmt::format("line {}: \"{}\" is not a valid name", line, key));
    }
    c.Next();
    // Decides whether a "#" right at the start opens a comment: "A= #x" gives an empty value,
    // "A=#x" gives "#x".
    bool spaced = c.Peek() == ' ' || c.Peek() == '\t';
    c.SkipBlanks();
    std::string value;
    if (c.Peek() == '"' || c.Peek() == '\'') {
      char q = c.Next();
      value = quoted(c, q, line);
      c.SkipBlanks();
      if (!c.AtLineEnd() && c.Peek() != '#') {
        throw FileError(fmt::format("line {}: text after the closing quote", c.Line()));
      }
      c.SkipRestOfLine();
    } else {
      // A comment starts at a "#" after white space (or right after "= ").
      bool afterSpace = spaced;
      // For "A=x#y # z" the first "#" follows a letter and is kept, the second follows a blank and
      // ends the value, and trimming leaves "x#y".
      while (!c.AtLineEnd()) {
        char ch = c.Peek();
        if (ch == '#' && afterSpace) break;
        afterSpace = ch == ' ' || ch == '\t';
        value += c.Next();
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      c.SkipRestOfLine();
    }
    tree.Set(key, Value::Text(std::move(value)));
  }
  return tree.Take();
}

}  // namespace shell
