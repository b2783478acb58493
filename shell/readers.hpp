// Readers of the configuration file formats: text in, a tree of maps out (Value::Type::Map).
// Each throws FileError with the line (and column where known) of the first fault.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/value.hpp"

namespace shell {

Value ReadJson(std::string_view text);        // comments allowed; the top level is an object
Value ReadToml(std::string_view text);        // dates and times become text
Value ReadYaml(std::string_view text);        // first document; the top level is a mapping
Value ReadProperties(std::string_view text);  // values are text; dotted keys nest
Value ReadHcl(std::string_view text);         // attributes, blocks with labels, lists, objects
Value ReadDotenv(std::string_view text);      // values are text; dotted keys nest
Value ReadIni(std::string_view text);         // [a.b] sections nest; values are text

// The reader for a file extension (without the dot); null for an extension of no format.
using Reader = Value (*)(std::string_view);
Reader ReaderFor(std::string_view extension);

// Helpers of the line-based readers.
// The character a common escape (\n \r \t \" \\) stands for, or 0 for any other letter.
char CommonEscape(char e);
// Lines split at \n, \r\n or \r.
std::vector<std::string_view> SplitLines(std::string_view text);
// Keys of a line-based file, lower-cased and dotted as written, a later one winning; Flatten
// nests them.
class LineTree {
 public:
  // A Map value names a section (which may stay empty).
  void Set(std::string_view key, Value v);
  Value Take() { return std::move(root_); }

 private:
  Value root_ = Value::Map();
  std::unordered_map<std::string, size_t> index_;
};

// Kind of a plain (unquoted) YAML scalar: null, boolean, whole number, number or text.
Value ResolvePlainYaml(std::string_view s);

}  // namespace shell
