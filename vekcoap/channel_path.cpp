// The channel-in-path rule and the HTTP path split.
#include "vekcoap/channel_path.hpp"

#include <algorithm>

#include "webserver/router.hpp"

namespace vekcoap {

std::string TakeChannel(coap::Message& m) {
  auto first = std::find_if(m.options.begin(), m.options.end(),
                            [](const coap::Option& o) { return o.number == coap::UriPath; });
  if (first == m.options.end() || first->value.empty() || first->value[0] < '0' ||
      first->value[0] > '9')
    return std::string(defaultRoute);
  std::string route = std::move(first->value);
  m.options.erase(first);  // the remaining values keep their order
  return route;
}

std::optional<std::vector<std::string>> SplitHttpPath(std::string_view path) {
  std::vector<std::string> values;
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return values;
  path.remove_prefix(start);
  // Split before decoding: an encoded "/" (%2F) stays inside its value.
  for (;;) {
    std::size_t slash = path.find('/');
    auto value = web::DecodeSegment(path.substr(0, slash));
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return values;
}

}  // namespace vekcoap
