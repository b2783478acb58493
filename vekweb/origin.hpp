// The same-origin rule of the WebSocket handshake.
#pragma once

#include <optional>
#include <string_view>

namespace vekweb {

// Accepts a request without Origin, or one whose Origin URL's host (with its port, if any)
// equals the Host header, letter case aside. An Origin that is not a URL, or has no host, is
// refused.
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host);

}  // namespace vekweb
