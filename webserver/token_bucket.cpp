// The token bucket.
#include "webserver/token_bucket.hpp"

#include <algorithm>

namespace web {

// Tokens are a fraction-keeping count that grows with elapsed time up to the burst and drops by
// one per granted event.
TokenBucket::TokenBucket(std::uint32_t burst, std::uint32_t perSecond, Clock::time_point now)
    : burst_(burst), perSecond_(perSecond), tokens_(burst), at_(now) {}

bool TokenBucket::Spend(Clock::time_point now) {
  tokens_ =
      std::min(burst_, tokens_ + std::chrono::duration<double>(now - at_).count() * perSecond_);
  // Moves on refusal too, because tokens_ already holds the refill up to now.
  at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace web
