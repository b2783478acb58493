// Slows down failed access attempts per client address, with a bounded table: each failure is
// answered one step after the previous failure of that address, and while an address has more
// than `backlog` of failures waiting, its attempts are refused without being checked. So a
// client guesses at most one token per step, however many connections it opens.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace web {

struct FailureThrottleOptions {
  std::chrono::milliseconds step{1000};
  std::chrono::milliseconds backlog{10000};
  // Addresses tracked at once; past it, every address not in the table shares one entry.
  std::size_t addresses = 4096;
};

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = FailureThrottleOptions;

  explicit FailureThrottle(Options o = {}) : opts_(o) {}

  // While the address's failures waiting reach the backlog: how long until they no longer do.
  std::optional<Clock::duration> Locked(const boost::asio::ip::address& a, Clock::time_point now);
  // A failed attempt of the address: the time to answer it.
  Clock::time_point Failed(const boost::asio::ip::address& a, Clock::time_point now);

  // Table entries (for tests of the bound).
  std::size_t Tracked() const { return table_.size(); }

  // IPv4 addresses (mapped ones included) count one by one, IPv6 addresses by their /64 prefix,
  // which one host usually has whole.
  using Key = std::array<std::uint8_t, 16>;
  static Key KeyOf(const boost::asio::ip::address& a);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  // The time by which the address's last failure is answered.
  Clock::time_point* slot(const boost::asio::ip::address& a, Clock::time_point now, bool create);
  void prune(Clock::time_point now);

  Options opts_;
  std::unordered_map<Key, Clock::time_point, KeyHash> table_;
  Clock::time_point overflow_{};
};

}  // namespace web
