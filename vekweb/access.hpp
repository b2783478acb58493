// The gateway's access control from its settings `token` and `tokenfile`.
#pragma once

#include <optional>
#include <string>

#include "webserver/access.hpp"

namespace vekweb {

struct AccessSettings {
  std::optional<web::AccessOptions> options;  // absent: access is open to all
  std::string error;                          // why the settings cannot be used; names no token
};

// The token setting (one token, read-write) and the token file (see web::TokenSet::AddLines; at
// most 1 MiB). Neither set: open access.
AccessSettings LoadAccess(const std::string& token, const std::string& tokenfile);

}  // namespace vekweb
