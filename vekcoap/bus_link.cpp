// The gateway's way onto the bus.
#include "vekcoap/bus_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
  // up_ is closed once the link is up.
  if (deadline > now) co_await vek::Select(deadline - now, up_);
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
  // The timer cancels the send at the deadline; both report by error code, since exceptions
  // cost more than the whole request.
  auto ex = co_await asio::this_coro::executor;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([cancel](error_code ec) {
    if (!ec) cancel->emit(asio::cancellation_type::terminal);
  });
  auto [ec] = co_await q->AsyncSend(
      std::move(td),
      asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable)));
  timer.cancel();
  co_return !ec;
}

}  // namespace vekcoap
