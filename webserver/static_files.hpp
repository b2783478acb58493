// The static website: files below one directory, with content types, validators, conditional
// and range requests.
#pragma once

#include <string>
#include <string_view>

#include "webserver/context.hpp"

namespace web {

// Serves the file named by the route's "*" parameter (decoded) below `root`. The path is cleaned
// against "/" first; symbolic links are followed only while they stay below `root` (checked by
// the kernel on open), anything else is 404. A directory serves its index.html.
Handler StaticFiles(std::string root);

// "/"-rooted lexical cleaning: "." and ".." resolved, repeated slashes folded, no trailing slash.
std::string CleanPath(std::string_view p);

}  // namespace web
