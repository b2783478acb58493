// The configuration store: every flag is a key; a key's value comes from the command line, else
// from the configuration file, else from the flag's default. Keys ignore capitalisation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/value.hpp"

namespace shell {

class Store {
 public:
  Store() = default;
  // Throws std::invalid_argument for a default that does not fit its flag's kind.
  explicit Store(const std::vector<Flag>& flags);

  const Flag* FindFlag(std::string_view key) const;
  // A flag's value given on the command line, as text as the parser took it.
  void SetCommandLine(std::string_view flag, std::string_view text);
  // The file's settings. A key naming a flag must hold a value of the flag's kind; no file key
  // may lie below a flag ("verbose.x"). Throws FileError, and then changes nothing.
  void SetFile(const FlatMap& file);

  // Absent for a key that is no flag and not in the file.
  std::optional<Value> Lookup(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;  // 0 when the value is no whole number
  bool GetBool(std::string_view key) const;         // false when the value is no boolean

  // Every key at its value, lower case, sorted, dotted keys nested: what `config` writes.
  Value Tree() const;

 private:
  std::map<std::string, Flag> flags_;
  std::map<std::string, Value> defaults_, commandLine_, file_;
};

// Converts text or a file's value to the flag's kind; absent when it does not fit.
std::optional<Value> AsKind(Kind kind, const Value& v);
std::string_view KindName(Kind kind);  // "a boolean", "a text", "a whole number"

}  // namespace shell
