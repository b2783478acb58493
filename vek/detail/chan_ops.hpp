// The waiting side of a queue's operations: what Chan does once an item cannot move at once, as
// Asio initiations that park a waiter where an item, a close, a cancellation or the context's
// shutdown will find it.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "vek/chan_error.hpp"
#include "vek/detail/chan_state.hpp"
#include "vek/detail/parked.hpp"
#include "vek/detail/waiters.hpp"

namespace vek::detail {

namespace asio = boost::asio;

template <class T>
struct ChanOps {
  using State = ChanState<T>;
  using StatePtr = std::shared_ptr<State>;

  // A send that has to wait: the item stays in the waiting task's frame and a receiver moves it
  // out once. (The initiating lambdas live here, outside the coroutines, on purpose.) Fails with
  // ChanErrc::closed on a closed queue.
  static asio::awaitable<void> sendFrom(const StatePtr& st, T* item) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [st, item](auto handler) {
          using H = decltype(handler);
          std::lock_guard lk(st->m);
          if (st->closed || st->trySendLocked(*item)) {
            postNow(std::move(handler),
                    st->closed ? make_error_code(ChanErrc::closed) : error_code{});
            return;
          }
          park(st, st->senders, std::make_shared<HandlerSend<T, H>>(item, std::move(handler)));
        },
        asio::use_awaitable);
  }

  // A receive that has to wait: a sender moves its item straight into `out`. A closed and
  // drained queue leaves `out` empty; only a cancellation fails.
  static asio::awaitable<void> receiveInto(const StatePtr& st, std::optional<T>* out) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [st, out](auto handler) {
          using H = decltype(handler);
          std::lock_guard lk(st->m);
          if (st->takeInto(*out) || st->closed) {
            postNow(std::move(handler), error_code{});
            return;
          }
          park(st, st->receivers, std::make_shared<HandlerRecvInto<T, H>>(out, std::move(handler)));
        },
        asio::use_awaitable);
  }

  struct InitiateSend {
    StatePtr st;
    template <class Handler>
    void operator()(Handler handler, T item) const {
      std::lock_guard lk(st->m);
      if (st->closed || st->trySendLocked(item)) {
        postNow(std::move(handler), st->closed ? make_error_code(ChanErrc::closed) : error_code{});
        return;
      }
      // The item travels with the waiter.
      park(st, st->senders,
           std::make_shared<HandlerSend<T, Handler>>(std::move(item), std::move(handler)));
    }
  };

  struct InitiateReceive {
    StatePtr st;
    template <class Handler>
    void operator()(Handler handler) const {
      std::lock_guard lk(st->m);
      std::optional<T> v = st->take();
      if (v || st->closed) {
        error_code ec = v ? error_code{} : make_error_code(ChanErrc::closed);
        postNow(std::move(handler), ec, v ? std::move(*v) : T{});
        return;
      }
      park(st, st->receivers, std::make_shared<HandlerRecv<T, Handler>>(std::move(handler)));
    }
  };

  static void close(State& st) {
    std::lock_guard lk(st.m);
    if (st.closed) return;
    st.closed = true;
    auto err = make_error_code(ChanErrc::closed);
    st.receivers.forEach([&](auto& w) {
      if (w->tryClaim()) w->complete(err, T{});
    });
    st.receivers.clear();
    st.senders.forEach([&](auto& s) {
      if (s->tryClaim()) s->complete(err);
    });
    st.senders.clear();
  }

  // Completes a handler that need not wait, on its own executor.
  template <class H, class... Args>
  static void postNow(H&& handler, Args... args) {
    const auto ex = asio::get_associated_executor(handler, asio::system_executor());
    schedule(ex, [h = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
  }

  // Cancels a parked waiter: if it is still unclaimed it is removed and fails with
  // operation_aborted; if an item already reached it, the item stands.
  template <class W>
  struct Canceller {
    std::weak_ptr<W> w;
    std::weak_ptr<State> st;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      auto waiter = w.lock();
      auto state = st.lock();
      if (!waiter || !state) return;
      std::lock_guard lk(state->m);
      if (!waiter->tryClaim()) return;
      if constexpr (std::is_same_v<W, RecvWaiter<T>>) {
        State::eraseFrom(state->receivers, waiter.get());
        waiter->complete(asio::error::operation_aborted, T{});
      } else {
        State::eraseFrom(state->senders, waiter.get());
        waiter->complete(asio::error::operation_aborted);
      }
    }
  };

  // Queues a waiter (under the lock) where cancellation and the context's shutdown can find it.
  template <class Base, class W>
  static void park(const StatePtr& st, Ring<std::shared_ptr<Base>>& q, std::shared_ptr<W> w) {
    auto slot = asio::get_associated_cancellation_slot(*w->k.h);
    if (slot.is_connected()) slot.assign(Canceller<Base>{w, st});
    registerParked(*w->k.ex, w);
    q.push_back(std::move(w));
  }
};

}  // namespace vek::detail
