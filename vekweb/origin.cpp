// Same-origin check of WebSocket handshakes.
#include "vekweb/origin.hpp"

#include <boost/url/parse.hpp>
#include <cctype>

namespace vekweb {

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return true;
  // parse_uri wants a scheme, so the Origin "null" fails here.
  auto u = boost::urls::parse_uri(*origin);
  if (!u || !u->has_authority()) return false;
  std::string_view h = u->encoded_host_and_port();
  if (h.empty() || h.size() != host.size()) return false;
  for (std::size_t i = 0; i < h.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(h[i])) !=
        std::tolower(static_cast<unsigned char>(host[i])))
      return false;
  return true;
}

}  // namespace vekweb
