// The gateway's way onto the bus: the link writer's queue once the link is up, with bounded waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "vek/chan.hpp"
#include "vek/data.hpp"

namespace vekcoap {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The front ends take requests before the link is up, and a link that stalls stops taking
// records; a request waits for either only until its deadline, so nothing waits for ever. At most
// maxWaiting requests wait at a time; more are refused at once, so a flood of requests against a
// stalled link holds bounded memory.
class BusLink {
 public:
  static constexpr int defaultMaxWaiting = 4096;
  explicit BusLink(int maxWaiting = defaultMaxWaiting) : maxWaiting_(maxWaiting) {}

  // The link is up: records go to the writer's queue `put` from now on.
  void SetUp(vek::Chan<vek::Data> put);
  bool Up() const;

  // Puts a record into the writer's queue, waiting for the link and then for room until the
  // deadline. False when it could not (the record is then not sent).
  asio::awaitable<bool> Put(vek::Data td, Clock::time_point deadline);
  // Puts a record only when the link is up and has room; td is moved from only on success.
  bool TryPut(vek::Data& td);
  int Waiting() const { return waiting_; }

 private:
  // Waits for the link until the deadline; false when it is still not up.
  asio::awaitable<bool> waitUp(Clock::time_point deadline);

  const int maxWaiting_;
  int waiting_ = 0;
  std::optional<vek::Chan<vek::Data>> put_;
  vek::Chan<vek::Signal> up_{0};  // closed once the link is up: wakes every waiter
};

}  // namespace vekcoap
