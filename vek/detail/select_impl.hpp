// How Select waits on several queues at once: one waiter per queue, all sharing one claim, so that
// exactly one queue (or the deadline, or a cancellation) ends the wait and no other loses an item.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "vek/chan.hpp"
#include "vek/chan_error.hpp"
#include "vek/detail/parked.hpp"
#include "vek/detail/waiters.hpp"

namespace vek {
// Waits on several queues and ends with exactly one outcome. Run puts the coroutine's handler into
// a shared core, then offers that core to the queues one at a time. Each queue either completes it
// at once or parks a waiter that points to it. A queue, the deadline and a cancellation all call
// the same tryClaim, and only the winner writes the outcome and fires the handler. Run then
// resumes, takes its leftover waiters out of the queues, and throws the error or returns the
// result.
struct Timeout;
struct Closed;
}  // namespace vek

namespace vek::detail {

template <class... Ts>
struct SelectCore {
  virtual ~SelectCore() = default;
  // The exchange returns the old value, so the first caller alone sees false and wins.
  bool tryClaim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  virtual void fire() = 0;
  std::atomic<bool> claimed{false};
  // Starts as Timeout, index 0, so a deadline only has to fire. With two queues, items are at
  // index 1 and 2 and Closed at 3.
  std::variant<Timeout, Ts..., Closed> result;
  error_code ec;
};

template <class Handler, class... Ts>
struct SelectCoreH final : SelectCore<Ts...>, Abandonable {
  explicit SelectCoreH(Handler&& hh) : k(std::move(hh)) {}
  void fire() override { k.post(); }
  // Takes the claim first, so a handler that a winner has already posted is not dropped as well.
  void abandon() override {
    if (this->tryClaim()) k.drop();
  }
  Continuation<Handler> k;
};

// One select's waiter on its I-th queue.
template <std::size_t I, class T, class... Ts>
struct SelectRecv final : RecvWaiter<T> {
  explicit SelectRecv(std::shared_ptr<SelectCore<Ts...>> c) : core(std::move(c)) {}
  bool tryClaim() override { return core->tryClaim(); }
  void complete(error_code ec, T&& item) override {
    if (!ec)
      core->result.template emplace<I + 1>(std::move(item));
    else if (ec == ChanErrc::closed)
      core->result.template emplace<sizeof...(Ts) + 1>();
    else
      core->ec = ec;
    core->fire();
  }
  std::shared_ptr<SelectCore<Ts...>> core;
};

// Moves the first queue tried on by one per select, so that a queue that is always ready does not
// win each time. With three queues and a start of 2 the order is 2, 0, 1.
inline std::atomic<unsigned> selectRotation{0};

template <class... Ts>
class Selector {
 public:
  using Result = std::variant<Timeout, Ts..., Closed>;

  // See vek::Select.
  static asio::awaitable<Result> Run(std::optional<std::chrono::steady_clock::duration> timeout,
                                     Chan<Ts>... chans) {
    std::shared_ptr<SelectCore<Ts...>> core;
    std::array<std::shared_ptr<void>, sizeof...(Ts)> parked{};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          using H = decltype(handler);
          // Read before the handler is moved into the core on the next line.
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto c = std::make_shared<SelectCoreH<H, Ts...>>(std::move(handler));
          registerParked(*c->k.ex, c);
          if (slot.is_connected())
            slot.assign([wc = std::weak_ptr(c)](asio::cancellation_type type) {
              auto sc = wc.lock();
              if (type == asio::cancellation_type::none || !sc || !sc->tryClaim()) return;
              sc->ec = asio::error::operation_aborted;
              sc->fire();
            });
          core = std::move(c);
          constexpr std::size_t n = sizeof...(Ts);
          const std::size_t start = selectRotation.fetch_add(1) % n;
          for (std::size_t k = 0; k < n && !core->claimed.load(); ++k)
            registerOne(std::make_index_sequence<n>{}, (start + k) % n, core, parked, chans...);
          if (timeout && !core->claimed.load()) {
            timer.expires_after(*timeout);
            // A cancelled timer arrives with an error and is ignored. An expiry that comes after
            // another outcome loses the claim.
            timer.async_wait([c = core](error_code ec) {
              if (!ec && c->tryClaim()) c->fire();
            });
          }
        },
        asio::use_awaitable);
    timer.cancel();
    // Comes before the throw, so that a cancelled select also leaves no waiter behind in a queue.
    unpark(std::make_index_sequence<sizeof...(Ts)>{}, parked, chans...);
    if (core->ec) throw boost::system::system_error(core->ec);
    co_return std::move(core->result);
  }

 private:
  // Turns the runtime index into a compile-time one: the fold compares each Is with which and
  // calls registerAt for the single match.
  template <std::size_t... Is>
  static void registerOne(std::index_sequence<Is...>, std::size_t which,
                          const std::shared_ptr<SelectCore<Ts...>>& core,
                          std::array<std::shared_ptr<void>, sizeof...(Ts)>& parked,
                          Chan<Ts>&... chans) {
    ((Is == which ? registerAt<Is>(core, parked, chans) : void()), ...);
  }

  template <std::size_t I, class T>
  static void registerAt(const std::shared_ptr<SelectCore<Ts...>>& core,
                         std::array<std::shared_ptr<void>, sizeof...(Ts)>& parked, Chan<T>& ch) {
    auto& st = *ch.st_;
    // Held from the check to the push, so no item or close can slip in between and miss the
    // waiter.
    std::lock_guard lk(st.m);
    auto w = std::make_shared<SelectRecv<I, T, Ts...>>(core);
    // Parked senders are never stale: a sender is only claimed under this lock, and whoever claims
    // it also removes it. So an item is available exactly when one of these is non-empty.
    if (!st.buf.empty() || !st.senders.empty()) {
      // The claim comes before take(): taking first would lose the item if another queue had won.
      if (!core->tryClaim()) return;  // another queue already won
      w->complete({}, std::move(*st.take()));
      return;
    }
    // Checked after the items, so a closed queue is drained before it reports Closed.
    if (st.closed) {
      if (core->tryClaim()) w->complete(make_error_code(ChanErrc::closed), T{});
      return;
    }
    parked[I] = w;
    st.receivers.push_back(std::move(w));
  }

  template <std::size_t... Is>
  static void unpark(std::index_sequence<Is...>,
                     std::array<std::shared_ptr<void>, sizeof...(Ts)>& parked, Chan<Ts>&... chans) {
    (unparkAt<Is>(parked, chans), ...);
  }

  template <std::size_t I, class T>
  static void unparkAt(std::array<std::shared_ptr<void>, sizeof...(Ts)>& parked, Chan<T>& ch) {
    if (!parked[I]) return;
    // The void pointer was made from a SelectRecv, so it must be cast back to that type before
    // going up to the base that the queue stores.
    auto* w = static_cast<RecvWaiter<T>*>(static_cast<SelectRecv<I, T, Ts...>*>(parked[I].get()));
    std::lock_guard lk(ch.st_->m);
    ChanState<T>::eraseFrom(ch.st_->receivers, w);
  }
};

}  // namespace vek::detail
