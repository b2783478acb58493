// Our YAML writer for `config`: a block mapping, two spaces per level, plain text where it reads
// back as the same text, double quotes where it would read as another kind, literal blocks for
// multi-line text.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/value.hpp"

namespace shell {

// The document for a map; keys in the map's order; no document marker.
std::string WriteYaml(const Value& map);

// Whether a text needs quotes to read back as this text (number, date, boolean word, null, ~,
// an indicator at its start, ": " or " #" inside, white space at either end, control characters).
bool NeedsQuotes(std::string_view s);

// Replaces path with content: a temporary file in the same directory, written, synced, given the
// mode, then renamed over path, so readers see the old or the new file, never a part. Throws
// std::system_error with the failing step and the path.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace shell
