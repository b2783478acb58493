// The parked senders and receivers of a queue. Each decides its outcome once, atomically
// (tryClaim), so that an item, a cancellation, a deadline or a close reaches it at most once.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "vek/chan_error.hpp"
#include "vek/detail/parked.hpp"

namespace vek::detail {

using boost::system::error_code;

// A parked receiver. tryClaim() decides, once, which outcome the waiter gets; only the caller that
// won the claim may call complete(), which merely schedules the waiter's continuation.
template <class T>
struct RecvWaiter {
  virtual ~RecvWaiter() = default;
  virtual bool tryClaim() = 0;
  virtual void complete(error_code ec, T&& item) = 0;
};

// A parked sender. Its item stays where the sender keeps it (the waiting task's frame, the blocked
// thread's stack, or the waiter itself) until a receiver moves it out, once, after claiming.
template <class T>
struct SendWaiter {
  explicit SendWaiter(T* v) : item(v) {}
  virtual ~SendWaiter() = default;
  virtual bool tryClaim() = 0;
  virtual void complete(error_code ec) = 0;
  T* item;
};

// Waiter around an asio completion handler (a coroutine's, for the awaitable API).
template <class T, class Handler>
struct HandlerRecv final : RecvWaiter<T>, Abandonable {
  explicit HandlerRecv(Handler&& hh) : k(std::move(hh)) {}
  bool tryClaim() override { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void complete(error_code ec, T&& item) override { k.post(ec, std::move(item)); }
  void abandon() override {
    if (tryClaim()) k.drop();
  }
  Continuation<Handler> k;
  std::atomic<bool> claimed{false};
};

// A parked task's receive: the item goes straight into the task's own slot, and the task is
// resumed with only the outcome.
template <class T, class Handler>
struct HandlerRecvInto final : RecvWaiter<T>, Abandonable {
  HandlerRecvInto(std::optional<T>* o, Handler&& hh) : out(o), k(std::move(hh)) {}
  bool tryClaim() override { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void complete(error_code ec, T&& item) override {
    if (!ec) out->emplace(std::move(item));
    // A close leaves the slot empty: the end of the items, not a failure.
    k.post(ec == ChanErrc::closed ? error_code{} : ec);
  }
  void abandon() override {
    if (tryClaim()) k.drop();
  }
  std::optional<T>* out;
  Continuation<Handler> k;
  std::atomic<bool> claimed{false};
};

template <class T, class Handler>
struct HandlerSend final : SendWaiter<T>, Abandonable {
  HandlerSend(T* v, Handler&& hh) : SendWaiter<T>(v), k(std::move(hh)) {}
  HandlerSend(T&& v, Handler&& hh) : SendWaiter<T>(nullptr), own(std::move(v)), k(std::move(hh)) {
    this->item = &*own;
  }
  std::optional<T> own;  // the item, when the sender does not keep it
  bool tryClaim() override { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void complete(error_code ec) override { k.post(ec); }
  void abandon() override {
    if (tryClaim()) k.drop();
  }
  Continuation<Handler> k;
  std::atomic<bool> claimed{false};
};

// Waiters for threads outside the io_context: complete() wakes the blocked thread.
struct Blocker {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  void wake(error_code e) {
    std::lock_guard lk(m);
    ec = e;
    done = true;
    cv.notify_one();
  }
  error_code wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [this] { return done; });
    return ec;
  }
};

template <class T>
struct BlockingRecv final : RecvWaiter<T> {
  bool tryClaim() override { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void complete(error_code ec, T&& v) override {
    if (!ec) item.emplace(std::move(v));
    b.wake(ec);
  }
  Blocker b;
  std::optional<T> item;
  std::atomic<bool> claimed{false};
};

template <class T>
struct BlockingSend final : SendWaiter<T> {
  explicit BlockingSend(T* v) : SendWaiter<T>(v) {}
  bool tryClaim() override { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void complete(error_code ec) override { b.wake(ec); }
  Blocker b;
  std::atomic<bool> claimed{false};
};

}  // namespace vek::detail
