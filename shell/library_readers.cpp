// JSON, TOML and YAML through their libraries, turned into our value tree.
#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "shell/readers.hpp"

namespace shell {
namespace {

// Nesting past this is no configuration anyone writes, and aliases could expand a small YAML
// file into an exponential number of values: both are refused.
constexpr int maxDepth = maxNesting;
constexpr size_t maxValues = 100000;

// One Budget is passed by reference through a whole conversion, so values adds up over all
// branches, while depth is that of the current path. Maps and lists count as values too; the root
// has depth 0.
struct Budget {
  size_t values = 0;
  void Step(int depth) {
    if (depth > maxDepth)
      throw FileError(fmt::format("values nested deeper than {} levels", maxDepth));
    // Counts first and compares after: the 100000th value passes, the next one throws. An aliased
    // YAML node counts again at each place it is reached, which is what stops an expansion.
    if (++values > maxValues) throw FileError(fmt::format("more than {} values", maxValues));
  }
};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// ---- JSON

Value fromJson(const nlohmann::ordered_json& j, Budget& budget, int depth) {
  // Runs before any child is visited, so nesting that is too deep ends the recursion at the limit.
  budget.Step(depth);
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::Null();
    case nlohmann::json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Int(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Past INT64_MAX the cast would give a negative number, so such a value becomes a double and
      // may lose its last digits: 18446744073709551615 is stored as about 1.8e19.
      if (u <= static_cast<std::uint64_t>(INT64_MAX))
        return Value::Int(static_cast<std::int64_t>(u));
      return Value::Float(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value::Float(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value::Text(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value v = Value::List();
      for (const auto& e : j) v.list.push_back(fromJson(e, budget, depth + 1));
      return v;
    }
    case nlohmann::json::value_t::object: {
      Value v = Value::Map();
      for (const auto& [k, e] : j.items()) v.map.emplace_back(k, fromJson(e, budget, depth + 1));
      return v;
    }
    default:
      throw FileError("unsupported JSON value");
  }
}

// Drops the library's own prefix from the message; text of any other shape is passed on whole.
std::string jsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse error"
  if (auto p = m.find("] "); m.starts_with("[json.exception.") && p != std::string_view::npos) {
    m.remove_prefix(p + 2);
  }
  return std::string(m);
}

// ---- TOML

Value fromToml(const toml::node& n, Budget& budget, int depth) {
  budget.Step(depth);
  if (auto* t = n.as_table()) {
    Value v = Value::Map();
    // toml++ walks a table sorted by key, so the order of the file is not kept here.
    for (const auto& [k, e] : *t)
      v.map.emplace_back(std::string(k.str()), fromToml(e, budget, depth + 1));
    return v;
  }
  if (auto* a = n.as_array()) {
    Value v = Value::List();
    for (const auto& e : *a) v.list.push_back(fromToml(e, budget, depth + 1));
    return v;
  }
  if (auto* s = n.as_string()) return Value::Text(s->get());
  if (auto* i = n.as_integer()) return Value::Int(i->get());
  if (auto* f = n.as_floating_point()) return Value::Float(f->get());
  if (auto* b = n.as_boolean()) return Value::Bool(b->get());
  std::ostringstream os;  // date, time, date-time: their TOML text
  n.visit([&](const auto& leaf) { os << leaf; });
  return Value::Text(os.str());
}

// ---- YAML

Value fromYaml(const YAML::Node& n, Budget& budget, int depth) {
  budget.Step(depth);
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value::Null();
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string& s = n.Scalar();
      // yaml-cpp marks a plain scalar with the tag "?" and a quoted one with "!". Only the plain
      // one is resolved, so 3000 is a whole number while "3000" stays text.
      if (tag == "?") return ResolvePlainYaml(s);
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        Value v = ResolvePlainYaml(s);
        // An explicit tag is a demand on the content: !!int abc resolves to text and is refused. A
        // whole number also satisfies !!float.
        bool fits = (tag.ends_with(":int") && v.type == Value::Type::Int) ||
                    (tag.ends_with(":float") &&
                     (v.type == Value::Type::Float || v.type == Value::Type::Int)) ||
                    (tag.ends_with(":bool") && v.type == Value::Type::Bool) ||
                    (tag.ends_with(":null") && v.type == Value::Type::Null);
        if (!fits) {
          throw FileError(fmt::format("line {}, column {}: \"{}\" does not fit its tag {}",
                                      n.Mark().line + 1, n.Mark().column + 1, s, tag));
        }
        // !!float 3 has to come out as 3.0 and not as the whole number it resolved to.
        if (tag.ends_with(":float") && v.type == Value::Type::Int)
          return Value::Float(static_cast<double>(v.i));
        return v;
      }
      return Value::Text(s);  // quoted, block, or tagged as text (or with a tag we do not know)
    }
    case YAML::NodeType::Sequence: {
      Value v = Value::List();
      for (const auto& e : n) v.list.push_back(fromYaml(e, budget, depth + 1));
      return v;
    }
    case YAML::NodeType::Map: {
      Value v = Value::Map();
      for (const auto& kv : n) {
        // Lists and maps used as keys end here, and so does a null key such as ~, which is not a
        // scalar either.
        if (!kv.first.IsScalar()) {
          throw FileError(fmt::format("line {}, column {}: a key must be a plain name",
                                      kv.first.Mark().line + 1, kv.first.Mark().column + 1));
        }
        // The key is taken as written and not resolved, so a key spelled no stays "no". Repeated
        // keys are both added; Flatten refuses them.
        v.map.emplace_back(kv.first.Scalar(), fromYaml(kv.second, budget, depth + 1));
      }
      return v;
    }
  }
  return Value::Null();
}

// False for an empty string, so a lone "+" or "-", whose body is empty, is no whole number.
bool matchAll(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

Value ReadJson(std::string_view text) {
  // The JSON parser treats empty input as a syntax error, but here an empty file means no
  // settings.
  if (blank(text)) return Value::Map();
  nlohmann::ordered_json j;
  // Exact repeats vanish in the document; catch them while parsing, by object.
  std::vector<std::set<std::string>> seen;
  std::string repeated;
  // Keeps one set of keys for each object still open: object_start pushes it, object_end pops it.
  // So {"a": {"a": 1}} passes, while {"a": 1, "a": 2} sets repeated to "a". Keys that differ only
  // in case pass here and are refused by Flatten.
  auto cb = [&](int, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (ev == E::object_start) seen.emplace_back();
    if (ev == E::object_end) seen.pop_back();
    if (ev == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second &&
        repeated.empty()) {
      repeated = parsed.get<std::string>();
    }
    // Returning false would drop the element from the document.
    return true;
  };
  try {
    // The last two arguments turn on exceptions and let the parser skip comments.
    j = nlohmann::ordered_json::parse(text.begin(), text.end(), cb, true, true);
  } catch (const nlohmann::json::exception& e) {
    throw FileError(jsonMessage(e));
  }
  // Looked at only after the parse succeeded, so a syntax error is reported ahead of a repeated
  // key.
  if (!repeated.empty()) throw FileError(fmt::format("key \"{}\" given twice", repeated));
  if (!j.is_object()) throw FileError("the top level is not an object");
  Budget budget;
  return fromJson(j, budget, 0);
}

Value ReadToml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    Budget budget;
    return fromToml(t, budget, 0);
  } catch (const toml::parse_error& e) {
    throw FileError(fmt::format("line {}, column {}: {}", e.source().begin.line,
                                e.source().begin.column, e.description()));
  }
}

Value ReadYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // The marks of yaml-cpp count from 0, the messages from 1.
    throw FileError(
        fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  // A file of blank lines or comments has a null root. This must come before the IsMap test, which
  // would refuse it.
  if (root.IsNull() || !root.IsDefined()) return Value::Map();
  if (!root.IsMap()) throw FileError("the top level is not a mapping of keys to values");
  try {
    Budget budget;
    return fromYaml(root, budget, 0);
  } catch (const YAML::Exception& e) {
    throw FileError(
        fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
}

// Tries the kinds in turn: null, boolean, decimal whole number, hexadecimal or octal, infinity,
// not-a-number, decimal fraction. What fits none of them stays text.
Value ResolvePlainYaml(std::string_view s) {
  static const std::set<std::string_view> trues = {"true", "True", "TRUE", "yes", "Yes",
                                                   "YES",  "on",   "On",   "ON"};
  static const std::set<std::string_view> falses = {"false", "False", "FALSE", "no", "No",
                                                    "NO",    "off",   "Off",   "OFF"};
  Value v;
  // The empty string must leave here, because body.front() below needs at least one character.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Null();
  if (trues.contains(s))
    v = Value::Bool(true);
  else if (falses.contains(s))
    v = Value::Bool(false);
  else {
    auto digits = [](char c) { return c >= '0' && c <= '9'; };
    std::string_view body = s;
    bool neg = false;
    if (body.front() == '+' || body.front() == '-') {
      neg = body.front() == '-';
      body.remove_prefix(1);
    }
    // matchAll limits this branch to decimal digits after an optional sign. Digits too many for 64
    // bits fall through to the float branch: 99999999999999999999 becomes about 1e20.
    if (auto i = ParseInt(s); i && matchAll(body, digits)) {
      v = Value::Int(*i);
    } else if ((body.starts_with("0x") || body.starts_with("0o")) && body.size() > 2) {
      std::uint64_t u = 0;
      int base = body[1] == 'x' ? 16 : 8;
      // from_chars does not read the 0x or 0o itself, hence the + 2. For an unsigned target it
      // takes no minus sign, so 0x-5 stays text, while -0x10 lost its sign above and gives -16.
      auto [end, ec] = std::from_chars(body.data() + 2, body.data() + body.size(), u, base);
      if (ec != std::errc() || end != body.data() + body.size() ||
          u > static_cast<std::uint64_t>(INT64_MAX)) {
        return Value::Text(std::string(s));
      }
      // u is at most INT64_MAX here, so the negation cannot overflow.
      v = Value::Int(neg ? -static_cast<std::int64_t>(u) : static_cast<std::int64_t>(u));
    } else if (body == ".inf" || body == ".Inf" || body == ".INF") {
      // Compares s and not body, so .nan with a sign stays text.
      v = Value::Float(neg ? -HUGE_VAL : HUGE_VAL);
    } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      v = Value::Float(NAN);
    } else {
      // [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
      size_t p = 0, n = body.size();
      size_t intDigits = 0, fracDigits = 0;
      while (p < n && digits(body[p])) ++p, ++intDigits;
      bool dot = p < n && body[p] == '.';
      if (dot) {
        ++p;
        while (p < n && digits(body[p])) ++p, ++fracDigits;
      }
      bool ok = intDigits + fracDigits > 0 && (intDigits > 0 || fracDigits > 0);
      if (ok && p < n && (body[p] == 'e' || body[p] == 'E')) {
        ++p;
        if (p < n && (body[p] == '+' || body[p] == '-')) ++p;
        size_t e = 0;
        while (p < n && digits(body[p])) ++p, ++e;
        // An exponent mark needs digits after it: 1e5 is a number, 1e is text.
        ok = e > 0;
      }
      // p short of n means characters are left over, as after 1.2 in 1.2.3 or after 2020 in
      // 2020-07-05.
      if (!ok || p != n) return Value::Text(std::string(s));
      double d = 0;
      // from_chars accepts a leading minus but no plus, so only the plus is stepped over.
      auto [end, ec] =
          std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), d);
      if (ec != std::errc() && ec != std::errc::result_out_of_range)
        return Value::Text(std::string(s));
      v = Value::Float(d);
    }
  }
  // Keeps the spelling, so that a plain no read as text gives "no".
  v.text = std::string(s);
  return v;
}

}  // namespace shell
