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
  put_ = std::move(put);
  up_.Close();
}

bool BusLink::Up() const {
  return put_.has_value();
}

asio::awaitable<bool> BusLink::waitUp(Clock::time_point deadline) {
  if (put_) co_return true;
  auto now = Clock::now();
  // up_ is closed once the link is up.
  if (deadline > now) co_await vek::Select(deadline - now, up_);
  co_return put_.has_value();
}

bool BusLink::TryPut(vek::Data& td) {
  return put_ && put_->TrySend(td);
}

asio::awaitable<bool> BusLink::Put(vek::Data td, Clock::time_point deadline) {
  if (TryPut(td)) co_return true;
  if (waiting_ >= maxWaiting_) co_return false;
  ++waiting_;
  struct Leave {
    int& waiting;
    ~Leave() { --waiting; }
  } leave{waiting_};
  const bool up = co_await waitUp(deadline);
  if (!up) co_return false;
  // A copy of the queue: the wait below must not depend on put_ staying as it is.
  vek::Chan<vek::Data> queue = *put_;
  if (queue.TrySend(td)) co_return true;
  // The timer cancels the send at the deadline; both report by error code, since exceptions
  // cost more than the whole request.
  auto executor = co_await asio::this_coro::executor;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([cancel](error_code ec) {
    if (!ec) cancel->emit(asio::cancellation_type::terminal);
  });
  auto [ec] = co_await queue.AsyncSend(
      std::move(td),
      asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable)));
  timer.cancel();
  co_return !ec;
}

}  // namespace vekcoap
