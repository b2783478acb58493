// A token bucket: a budget of events that refills with time, for bounds on what a peer may send.
// Pure: the time is passed in.
#pragma once

#include <chrono>
#include <cstdint>

namespace web {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket() = default;
  // Full (`burst` tokens) at `now`; refills `perSecond` tokens a second up to `burst`.
  TokenBucket(std::uint32_t burst, std::uint32_t perSecond, Clock::time_point now);

  // Refills for the time since the last call, then takes one token; false, taking nothing, when
  // less than one is left.
  bool Spend(Clock::time_point now);

 private:
  double burst_ = 0;
  double perSecond_ = 0;
  double tokens_ = 0;
  Clock::time_point at_{};
};

}  // namespace web
