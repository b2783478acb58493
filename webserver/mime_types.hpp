// Content types of files: by the name's extension, else by the first bytes.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Content type from the file name's extension; empty when the name tells nothing.
std::string TypeByName(std::string_view name);
// Content type from the first bytes of the content (up to 512 are looked at).
std::string TypeByContent(std::string_view head);

}  // namespace web
