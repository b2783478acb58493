// Per-address pacing of failed access attempts.
#include "webserver/failure_throttle.hpp"

#include <algorithm>
#include <cstring>

namespace web {

// Paces failed attempts by keeping, per address key, the time its latest failure is answered.
// Failed pushes that time one step on, and Locked works out the same step without storing it, to
// see whether the backlog would be exceeded. Both go through slot, which prunes a full table and
// falls back to one shared entry.
FailureThrottle::Key FailureThrottle::KeyOf(const boost::asio::ip::address& a) {
  Key k{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // The mapped form ::ffff:a.b.c.d keeps IPv4 keys apart from the IPv6 prefix keys, whose last 8
    // bytes stay zero.
    k[10] = k[11] = 0xFF;
    std::copy(b.begin(), b.end(), k.begin() + 12);
    return k;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return KeyOf(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  std::copy(b.begin(), b.begin() + 8, k.begin());
  return k;
}

std::size_t FailureThrottle::KeyHash::operator()(const Key& k) const {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return std::hash<std::uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

void FailureThrottle::prune(Clock::time_point now) {
  // A time already past counts as now in Locked and Failed, so dropping it loses nothing.
  std::erase_if(table_, [now](const auto& e) { return e.second <= now; });
}

FailureThrottle::Clock::time_point* FailureThrottle::slot(const boost::asio::ip::address& a,
                                                          Clock::time_point now, bool create) {
  const Key k = KeyOf(a);
  // Looked up before the size check, so a tracked address keeps its own entry when the table is
  // full.
  if (auto it = table_.find(k); it != table_.end()) return &it->second;
  if (table_.size() >= opts_.addresses) prune(now);
  if (table_.size() >= opts_.addresses) return &overflow_;
  if (!create) return nullptr;
  return &table_.emplace(k, now).first->second;
}

std::optional<FailureThrottle::Clock::duration> FailureThrottle::Locked(
    const boost::asio::ip::address& a, Clock::time_point now) {
  const Clock::time_point* last = slot(a, now, false);
  if (!last) return std::nullopt;
  // The failure that would be answered last if this attempt failed too.
  const auto wait = std::max(*last, now) + opts_.step - now;
  if (wait <= opts_.backlog) return std::nullopt;
  return wait - opts_.backlog;
}

FailureThrottle::Clock::time_point FailureThrottle::Failed(const boost::asio::ip::address& a,
                                                           Clock::time_point now) {
  Clock::time_point* last = slot(a, now, true);
  *last = std::max(*last, now) + opts_.step;
  return *last;
}

}  // namespace web
