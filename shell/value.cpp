// Values of a configuration tree: text, number, boolean, list, map, and their conversions.
#include "shell/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace shell {

// Builds, compares and converts the tagged values of a settings tree, and flattens such a tree
// into a map of dotted keys. The type tag decides which member counts, so the conversions switch
// on it before they touch a member. Flattening takes two passes: flattenInto walks the tree and
// refuses bad, too deep or repeated keys, then Flatten checks the finished map for keys that are
// also the prefix of another.
Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::Bool(bool v) {
  Value r = Of(Type::Bool);
  r.b = v;
  return r;
}
Value Value::Int(std::int64_t v) {
  Value r = Of(Type::Int);
  r.i = v;
  return r;
}
Value Value::Float(double v) {
  Value r = Of(Type::Float);
  r.f = v;
  return r;
}
Value Value::Text(std::string v) {
  Value r = Of(Type::Text);
  r.text = std::move(v);
  return r;
}

// Different tags are never equal, so Int 1 and Float 1.0 differ. Map entries are a vector, so the
// same entries in another order are unequal too.
bool Value::operator==(const Value& o) const {
  if (type != o.type) return false;
  switch (type) {
    case Type::Null:
      return true;
    case Type::Bool:
      return b == o.b;
    case Type::Int:
      return i == o.i;
    case Type::Float:
      // NaN is not equal to itself under ==, so a pair of NaNs is matched explicitly.
      return f == o.f || (std::isnan(f) && std::isnan(o.f));
    case Type::Text:
      return text == o.text;
    case Type::List:
      return list == o.list;
    case Type::Map:
      return map == o.map;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // to_chars writes 3.0 as "3", which would read back as a whole number, so it becomes "3.0";
  // "1e+300" already has its exponent.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is dropped: "+7" gives 7, and a lone "+" is
  // left empty and refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // ec catches missing digits and values beyond 64 bits; the end test catches leftovers, as in
  // "12x", where from_chars stops after 12 without an error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  std::string l = Lower(s);
  if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
  if (l == "false" || l == "no" || l == "off" || l == "0") return false;
  return std::nullopt;
}

std::optional<std::string> ToText(const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      return std::string();
    case Value::Type::Bool:
      // The written form wins when it is known: a Bool whose text is "yes" gives "yes", not
      // "true".
      return v.text.empty() ? std::string(v.b ? "true" : "false") : v.text;
    case Value::Type::Int:
      return v.text.empty() ? std::to_string(v.i) : v.text;
    case Value::Type::Float:
      return v.text.empty() ? FormatFloat(v.f) : v.text;
    case Value::Type::Text:
      return v.text;
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> ToInt(const Value& v) {
  switch (v.type) {
    case Value::Type::Int:
      return v.i;
    case Value::Type::Float:
      // 3000.0 is a whole number; 2^63 is not representable.
      if (std::isfinite(v.f) && v.f == std::trunc(v.f) && v.f >= -9223372036854775808.0 &&
          v.f < 9223372036854775808.0) {
        // The range test makes this cast defined; a double outside the 64-bit range would be
        // undefined behaviour.
        return static_cast<std::int64_t>(v.f);
      }
      return std::nullopt;
    case Value::Type::Text: {
      std::string_view s = v.text;
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return ParseInt(s);
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> ToBool(const Value& v) {
  switch (v.type) {
    case Value::Type::Bool:
      return v.b;
    case Value::Type::Int:
      // An Int of 2 has no boolean meaning and is refused, not taken as true.
      if (v.i == 0 || v.i == 1) return v.i == 1;
      return std::nullopt;
    case Value::Type::Text: {
      std::string_view s = v.text;
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return ParseBool(s);
    }
    default:
      return std::nullopt;
  }
}

std::string_view Describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      return "empty";
    case Value::Type::Bool:
      return "a boolean";
    case Value::Type::Int:
      return "a whole number";
    case Value::Type::Float:
      return "a number";
    case Value::Type::Text:
      return "a text";
    case Value::Type::List:
      return "a list";
    case Value::Type::Map:
      return "a section";
  }
  return "a value";
}

namespace {

// Counts container levels: a scalar is 0, an empty list 1, a list holding a map of scalars 2.
int depthOf(const Value& v) {
  int d = 0;
  for (const auto& e : v.list) d = std::max(d, depthOf(e));
  for (const auto& e : v.map) d = std::max(d, depthOf(e.second));
  return v.IsScalar() ? 0 : d + 1;
}

// prefix is empty or ends with a dot, which is why the message cuts its last character.
void flattenInto(const Value& tree, const std::string& prefix, FlatMap& out) {
  for (const auto& [key, value] : tree.map) {
    // A key may hold dots itself; what is refused is an empty part, as in ".a", "a." or "a..b".
    if (key.empty() || key.front() == '.' || key.back() == '.' ||
        key.find("..") != std::string::npos) {
      throw FileError(fmt::format(
          "empty key {}",
          prefix.empty() ? "at the top level"
                         : fmt::format("in section \"{}\"", prefix.substr(0, prefix.size() - 1))));
    }
    std::string full = prefix + Lower(key);
    // Dots plus one counts the key parts: "a.b" holding a list of scalars makes 2 + 1 = 3 levels.
    if (static_cast<int>(std::count(full.begin(), full.end(), '.')) + 1 + depthOf(value) >
        maxNesting) {
      throw FileError(fmt::format("key \"{}\" nested deeper than {} levels", full, maxNesting));
    }
    // A filled section leaves only its children in out; an empty one is stored itself, so Flatten
    // can still see it clash.
    if (value.type == Value::Type::Map && !value.map.empty()) {
      flattenInto(value, full + ".", out);
      continue;
    }
    auto [it, fresh] = out.emplace(full, value);
    if (!fresh) {
      if (value.type == Value::Type::Map && it->second.type == Value::Type::Map) continue;
      throw FileError(fmt::format("key \"{}\" given twice (capitalisation does not count)", full));
    }
  }
}

}  // namespace

FlatMap Flatten(const Value& tree) {
  FlatMap out;
  flattenInto(tree, "", out);
  // A key is a value or a section, never both; an empty section under other keys just goes.
  std::vector<std::string> emptySections;
  for (const auto& [key, value] : out) {
    // Looks up each proper prefix: "a.b.c" tries "a", then "a.b".
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      auto it = out.find(key.substr(0, dot));
      if (it == out.end()) continue;
      if (it->second.type != Value::Type::Map) {
        throw FileError(fmt::format("key \"{}\" is both a value and a section", it->first));
      }
      emptySections.push_back(it->first);
    }
  }
  // Erased only now, because erasing inside the loop could invalidate its iterator. A name
  // collected twice does no harm, as erasing an absent key does nothing.
  for (const auto& k : emptySections) out.erase(k);
  return out;
}

}  // namespace shell
