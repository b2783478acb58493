// The reconnect waits: none, then 1 s doubling up to 10 minutes, reset after a success.
#include "mqtt/backoff.hpp"

#include <algorithm>

namespace mqtt {

std::chrono::seconds Backoff::Next() {
  std::chrono::seconds wait = next_;
  next_ = wait == std::chrono::seconds{0} ? first : std::min(wait * 2, cap);
  return wait;
}

}  // namespace mqtt
