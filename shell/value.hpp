// A value read from a configuration file, and its conversions to the three kinds a setting has.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct Value {
  enum class Type { Null, Bool, Int, Float, Text, List, Map };
  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  std::string text;         // Text; for other scalars the form written, if known
  std::vector<Value> list;  // List
  std::vector<std::pair<std::string, Value>> map;  // Map, in file order

  // Defined out of line: the members hold Values, which are incomplete here.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value Null() { return {}; }
  static Value Bool(bool v);
  static Value Int(std::int64_t v);
  static Value Float(double v);
  static Value Text(std::string v);
  static Value List() { return Of(Type::List); }
  static Value Map() { return Of(Type::Map); }
  static Value Of(Type t) {
    Value v;
    v.type = t;
    return v;
  }

  bool IsScalar() const { return type != Type::List && type != Type::Map; }
  // Same kind and content; the written form of a number does not count.
  bool operator==(const Value& o) const;
};

// The error of a configuration file: its text is what the user reads after the program's prefix.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deepest nesting of sections and values a file may have (readers refuse more).
inline constexpr int maxNesting = 64;

// Settings as the store keeps them: lower-case keys, nested sections joined with ".".
using FlatMap = std::map<std::string, Value>;

// Conversions; absent when the value does not have that meaning.
std::optional<std::string> ToText(const Value& v);
std::optional<std::int64_t> ToInt(const Value& v);
std::optional<bool> ToBool(const Value& v);

// Shortest decimal form that reads back as the same double, always with a "." or an exponent.
std::string FormatFloat(double d);
// Whole decimal number with an optional sign, nothing else.
std::optional<std::int64_t> ParseInt(std::string_view s);
// true/false/yes/no/on/off/1/0 in any capitalisation.
std::optional<bool> ParseBool(std::string_view s);

std::string Lower(std::string_view s);
// Name of a type for messages: "a list", "a section", ...
std::string_view Describe(const Value& v);

// Turns a tree of maps into dotted lower-case keys. Throws FileError on a key given twice
// (capitalisation ignored), an empty key or key part, a key that is both a value and a section,
// and on dotted keys nested deeper than maxNesting.
FlatMap Flatten(const Value& tree);

}  // namespace shell
