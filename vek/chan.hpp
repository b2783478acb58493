// Bounded first-in-first-out queue between tasks (coroutines on an io_context) and threads.
//
// Chan<T> is a handle: copies share one queue. Capacity N > 0 buffers up to N items; capacity 0 is
// a hand-over, where a sender waits until a receiver has taken its item. Senders wait while the
// queue is full, receivers while it is empty, both in arrival order. Select() (vek/select.hpp,
// included below) waits on several queues and a deadline at once.
//
// Close() ends a queue: sends fail from then on, the items already buffered stay receivable, and
// after them Receive() gives nothing (an empty optional), which is how a receiving loop ends:
//
//   while (std::optional<Data> td = co_await q.Receive()) use(*td);
//
// No item is ever lost or delivered twice: an item moves from a sender to a receiver (or the
// buffer) under the queue's lock, and only after the receiving waiter has been claimed, atomically,
// for exactly one outcome (an item, cancellation, a deadline, or another queue of the same Select).
//
// Waiting tasks complete on their own executor, never inline in another task or thread, so the
// queue may be used from threads that are not the io_context's (SendBlocking/ReceiveBlocking).
// A queue made for one thread (QueueUse::oneThread) is used only by tasks that one thread runs,
// and needs no lock: the bus link's queues are such queues. On
// a plain io_context executor they are woken through its run list (vek/detail/run_list.hpp):
// tasks that hand items to each other run in turns of one io_context handler.
// A parked coroutine keeps its io_context's run() from returning, like a pending timer does, and
// is destroyed with its io_context if that goes first.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "vek/chan_error.hpp"
#include "vek/detail/chan_ops.hpp"
#include "vek/detail/chan_state.hpp"

namespace vek {

namespace asio = boost::asio;
using boost::system::error_code;

// Who uses a queue: tasks and threads of any thread, or only the tasks that one thread runs (its
// io_context's; from other threads not even size() or Close()).
enum class QueueUse { anyThread, oneThread };

// The item of a queue that carries only a signal (the link reader's `done`).
struct Signal {
  friend bool operator==(Signal, Signal) = default;
};

namespace detail {
template <class... Ts>
class Selector;
}  // namespace detail

template <class T>
class Chan {
 public:
  using value_type = T;

  // capacity 0: hand-over.
  explicit Chan(std::size_t capacity = 0, QueueUse use = QueueUse::anyThread)
      : st_(std::make_shared<State>(capacity, use == QueueUse::anyThread)) {}

  std::size_t capacity() const { return st_->cap; }
  std::size_t size() const {
    std::lock_guard lk(st_->m);
    return st_->buf.size();
  }
  bool closed() const {
    std::lock_guard lk(st_->m);
    return st_->closed;
  }

  // Puts v without waiting when a receiver waits or the buffer has room; v is moved from only
  // when this returns true.
  bool TrySend(T& v) {
    std::lock_guard lk(st_->m);
    if (st_->closed) return false;
    return st_->trySendLocked(v);
  }
  bool TrySend(T&& v) { return TrySend(v); }

  // The next item if one is there, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lk(st_->m);
    return st_->take();
  }

  // Waits while the queue is full. Throws system_error(ChanErrc::closed) on a closed queue.
  asio::awaitable<void> Send(T v) {
    if (TrySend(v)) co_return;
    co_await Ops::sendFrom(st_, &v);
  }

  // Waits while the queue is full; false, and v dropped, when the queue is or gets closed: for
  // senders to whom a closed queue is an ordinary end. Throws only when the waiting task is
  // cancelled.
  asio::awaitable<bool> SendUnlessClosed(T v) {
    if (TrySend(v)) co_return true;
    auto [ec] = co_await AsyncSend(std::move(v), asio::as_tuple(asio::use_awaitable));
    if (ec == ChanErrc::closed) co_return false;
    if (ec) throw boost::system::system_error(ec);
    co_return true;
  }

  // The next item, waiting while the queue is empty; nothing once a closed queue has been
  // drained. Throws system_error(operation_aborted) only when the waiting task is cancelled, and
  // then no item was taken.
  asio::awaitable<std::optional<T>> Receive() {
    std::optional<T> v = TryReceive();
    if (!v) co_await Ops::receiveInto(st_, &v);
    co_return std::move(v);
  }

  // Completion-token forms: void(error_code) and void(error_code, T), with ChanErrc::closed on a
  // closed queue (for receives: once drained) and operation_aborted on cancellation.
  template <class Token>
  auto AsyncSend(T v, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(typename Ops::InitiateSend{st_}, token,
                                                         std::move(v));
  }
  template <class Token>
  auto AsyncReceive(Token&& token) {
    return asio::async_initiate<Token, void(error_code, T)>(typename Ops::InitiateReceive{st_},
                                                            token);
  }

  // For threads outside the io_context. SendBlocking returns false when the queue is (or gets)
  // closed; ReceiveBlocking returns nothing once a closed queue has been drained.
  bool SendBlocking(T v) {
    refuseOnOneThread();
    std::shared_ptr<detail::BlockingSend<T>> w;
    {
      std::lock_guard lk(st_->m);
      if (st_->closed) return false;
      if (st_->trySendLocked(v)) return true;
      w = std::make_shared<detail::BlockingSend<T>>(&v);
      st_->senders.push_back(w);
    }
    return !w->b.wait();
  }
  std::optional<T> ReceiveBlocking() {
    refuseOnOneThread();
    std::shared_ptr<detail::BlockingRecv<T>> w;
    {
      std::lock_guard lk(st_->m);
      if (auto v = st_->take()) return v;
      if (st_->closed) return std::nullopt;
      w = std::make_shared<detail::BlockingRecv<T>>();
      st_->receivers.push_back(w);
    }
    w->b.wait();
    return std::move(w->item);
  }

  // Lets go of the buffer's storage while the buffer is empty; it is allocated again with the next
  // items. For a receiver about to wait on a queue that may stay idle long (a link's records).
  void Trim() {
    std::lock_guard lk(st_->m);
    st_->buf.release();
  }

  // Refuses further sends; parked senders fail with ChanErrc::closed (their items are not
  // delivered, and they are told so). Buffered items stay receivable; after them receivers get
  // nothing.
  void Close() { Ops::close(*st_); }

  friend bool operator==(const Chan& a, const Chan& b) { return a.st_ == b.st_; }

 private:
  using State = detail::ChanState<T>;
  using Ops = detail::ChanOps<T>;
  template <class... Ts>
  friend class detail::Selector;

  // A thread that blocks on a queue is not one of the tasks of the thread the queue is made for.
  void refuseOnOneThread() const {
    if (!st_->m.shared())
      throw std::logic_error("a queue made for one thread's tasks cannot be used from a thread");
  }

  std::shared_ptr<State> st_;
};

}  // namespace vek

#include "vek/select.hpp"
