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

// Replaces the content of path, readable and writable as `mode` says. A symbolic link is
// followed to the file it finally names, which is replaced, not the link. Atomic where it can
// be: a temporary file beside the target, written, synced, given the mode and the old file's
// owner and group, then renamed over it, so readers see the old or the new file, never a part.
// The file is rewritten in place instead (truncated, then written) when it has more than one
// hard link, when its directory takes no new entry, or when its owner cannot be kept; that
// keeps the links and the owner. Throws std::system_error with the failing step and the path.
void ReplaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace shell
