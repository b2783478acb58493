// Waits between reconnect attempts to the broker: at once, then 1 s, doubling up to 10 minutes.
#pragma once

#include <chrono>

namespace mqtt {

class Backoff {
 public:
  static constexpr std::chrono::seconds first{1};
  static constexpr std::chrono::seconds cap{600};

  // The wait before the next attempt; the first after a reset is zero.
  std::chrono::seconds Next();
  // After a successful connection: the next loss is retried at once again.
  void Reset() { next_ = std::chrono::seconds{0}; }

 private:
  std::chrono::seconds next_{0};
};

}  // namespace mqtt
