// The gateway's way onto the bus.
#include "vekcoap/bus_link.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vekcoap {

void BusLink::SetUp(vek::Chan<vek::Data> put) {
  {
    std::lock_guard lk(m_);
    put_ = std::move(put);
  }
  up_.Close();
}

bool BusLink::Up() const {
  std::lock_guard lk(m_);
  return put_.has_value();
}

std::optional<vek::Chan<vek::Data>> BusLink::queue() const {
  std::lock_guard lk(m_);
  return put_;
}

// No lock is held in the coroutines themselves: g++ 12 can skip a lock's destructor on a
// co_return from the lock's scope.
asio::awaitable<std::optional<vek::Chan<vek::Data>>> BusLink::wait(Clock::time_point deadline) {
  if (auto q = queue()) co_return q;
  auto now = Clock::now();
  if (deadline > now) {
    try {
      co_await vek::Select(deadline - now, up_);
    } catch (const boost::system::system_error&) {
      // Closed: the link is up.
    }
  }
  co_return queue();
}

bool BusLink::TryPut(vek::Data& td) {
  std::lock_guard lk(m_);
  return put_ && put_->TrySend(td);
}

asio::awaitable<bool> BusLink::Put(vek::Data td, Clock::time_point deadline) {
  if (TryPut(td)) co_return true;
  if (waiting_.fetch_add(1) >= maxWaiting_) {
    waiting_.fetch_sub(1);
    co_return false;
  }
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{waiting_};
  auto q = co_await wait(deadline);
  if (!q) co_return false;
  if (q->TrySend(td)) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  try {
    auto first = co_await (q->AsyncSend(std::move(td), asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  } catch (const boost::system::system_error&) {
    co_return false;  // the queue was closed
  }
}

}  // namespace vekcoap
