// The configuration store: values of the settings by kind, from flags, the file or defaults.
#include "shell/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace shell {

// Turns values into the kind their flag declares and keeps them in three layers, searched from the
// command line down to the defaults. Flag values pass through AsKind before they are stored,
// whichever layer they enter, so a bad one is refused on entry and not when it is read. File keys
// that name no flag are stored unconverted, and the typed getters convert them on reading. The
// constructor has to supply the flags first, since both setters check against them; Tree merges
// the layers into one nested value.
std::optional<Value> AsKind(Kind kind, const Value& v) {
  switch (kind) {
    case Kind::Text:
      if (auto s = ToText(v)) return Value::Text(*s);
      return std::nullopt;
    case Kind::Int:
      if (auto i = ToInt(v)) return Value::Int(*i);
      return std::nullopt;
    case Kind::Bool:
      if (auto b = ToBool(v)) return Value::Bool(*b);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "a boolean";
    case Kind::Text:
      return "a text";
    case Kind::Int:
      return "a whole number";
  }
  return "a value";
}

Store::Store(const std::vector<Flag>& flags) {
  for (const auto& f : flags) {
    std::string key = Lower(f.name);
    auto v = AsKind(f.kind, Value::Text(f.def));
    if (!v)
      throw std::invalid_argument(
          fmt::format("default \"{}\" of flag {} is not {}", f.def, f.name, KindName(f.kind)));
    // flags_ and defaults_ get the same keys, which Tree relies on when it dereferences Lookup for
    // each flag. Of two names that differ only in case, the later one wins.
    flags_[key] = f;
    defaults_[key] = *v;
  }
}

const Flag* Store::FindFlag(std::string_view key) const {
  auto it = flags_.find(Lower(key));
  return it == flags_.end() ? nullptr : &it->second;
}

void Store::SetCommandLine(std::string_view flag, std::string_view text) {
  const Flag* f = FindFlag(flag);
  if (f == nullptr) throw std::invalid_argument(fmt::format("no flag {}", flag));
  auto v = AsKind(f->kind, Value::Text(std::string(text)));
  if (!v) throw std::invalid_argument(fmt::format("\"{}\" is not {}", text, KindName(f->kind)));
  commandLine_[Lower(flag)] = *v;
}

void Store::SetFile(const FlatMap& file) {
  // Collected aside and moved into file_ only at the end, so a throw halfway leaves the old
  // settings. Keys are not lowered here and must arrive in lower case, or Lookup would not find
  // them.
  std::map<std::string, Value> checked;
  for (const auto& [key, value] : file) {
    // Tests each enclosing section: for "a.b.c" first "a", then "a.b".
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      if (flags_.contains(key.substr(0, dot))) {
        throw FileError(
            fmt::format("key \"{}\": \"{}\" is a setting, not a section", key, key.substr(0, dot)));
      }
    }
    auto flag = flags_.find(key);
    if (flag == flags_.end()) {
      checked[key] = value;
      continue;
    }
    auto v = AsKind(flag->second.kind, value);
    if (!v) {
      std::string was = value.IsScalar() ? fmt::format("\"{}\"", ToText(value).value_or(""))
                                         : std::string(Describe(value));
      throw FileError(
          fmt::format("key \"{}\" must be {}, not {}", key, KindName(flag->second.kind), was));
    }
    checked[key] = *v;
  }
  file_ = std::move(checked);
}

std::optional<Value> Store::Lookup(std::string_view key) const {
  std::string k = Lower(key);
  // Presence decides, not content: an empty text given on the command line still hides the file's
  // value.
  for (const auto* layer : {&commandLine_, &file_, &defaults_}) {
    if (auto it = layer->find(k); it != layer->end()) return it->second;
  }
  return std::nullopt;
}

std::string Store::GetString(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToText(*v).value_or("") : "";
}

std::int64_t Store::GetInt(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToInt(*v).value_or(0) : 0;
}

bool Store::GetBool(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToBool(*v).value_or(false) : false;
}

namespace {

// Descends one part per call: "a.c.d" finds or adds the map "a", then "c" in it, and puts "d"
// there.
void insertNested(Value& node, std::string_view key, const Value& v) {
  size_t dot = key.find('.');
  std::string part(key.substr(0, dot));
  if (dot == std::string_view::npos) {
    node.map.emplace_back(part, v);
    return;
  }
  // Keys arrive sorted, so the section is either the last entry or new.
  if (node.map.empty() || node.map.back().first != part ||
      node.map.back().second.type != Value::Type::Map) {
    node.map.emplace_back(part, Value::Map());
  }
  insertNested(node.map.back().second, key.substr(dot + 1), v);
}

}  // namespace

Value Store::Tree() const {
  std::map<std::string, Value> all = file_;
  // Overwrites the file's entries for flags with the value in force; keys that are no flag stay as
  // the file gave them.
  for (const auto& [key, flag] : flags_) all[key] = *Lookup(key);
  // Sort by key parts, so that "a.b" comes before "a-b" as the nesting needs.
  std::vector<std::pair<std::vector<std::string>, const Value*>> sorted;
  for (const auto& [key, value] : all) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
      parts.push_back(key.substr(start, dot - start));
    }
    parts.push_back(key.substr(start));
    sorted.emplace_back(std::move(parts), &value);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Value root = Value::Map();
  for (const auto& [parts, value] : sorted) {
    std::string key;
    for (const auto& p : parts) key += (key.empty() ? "" : ".") + p;
    insertNested(root, key, *value);
  }
  return root;
}

}  // namespace shell
