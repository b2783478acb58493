// Finding the configuration file in the cfgpath directory, and loading it within its bounds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/value.hpp"

namespace shell {

// A larger file is refused: no configuration is that big, and the store lives in memory.
inline constexpr std::size_t maxConfigFileSize = 1 << 20;

using Getenv = std::function<const char*(const char*)>;

// The directory named by cfgpath. A leading "$NAME" up to the first "/" ($HOME among them) is
// replaced by that environment variable ("$NAME" alone is the variable's value); a relative path
// is taken against cwd; the result is cleaned. Absent for an empty cfgpath and for an unset or
// empty variable: then there is no directory to search.
std::optional<std::filesystem::path> ConfigDir(std::string_view cfgpath, const Getenv& getenv,
                                               const std::filesystem::path& cwd);

// Extensions in the order tried.
std::vector<std::string_view> ConfigExtensions(bool withIni);

// The first candidate base.ext in dir that exists as an entry of any kind.
std::optional<std::filesystem::path> FindConfigFile(const std::filesystem::path& dir,
                                                    std::string_view base, bool withIni);

// Parses a file's bytes by its extension (json, toml, ...): a byte order mark is skipped; the
// text must be UTF-8 without NUL or control bytes, except that a properties file (without a byte
// order mark) that is not valid UTF-8 is read as ISO-8859-1. Throws FileError.
FlatMap ParseConfig(std::string_view extension, std::string_view data);

// Reads and parses the file by its extension. Throws FileError whose text starts with the path:
// not a regular file, unreadable, larger than maxConfigFileSize, not UTF-8 text (a NUL or
// control byte), or a syntax error. An empty file holds no settings.
FlatMap LoadConfigFile(const std::filesystem::path& file);

}  // namespace shell
