// Bounded first-in-first-out queue between tasks (coroutines on an io_context) and threads.
//
// Chan<T> is a handle: copies share one queue. Capacity N > 0 buffers up to N items; capacity 0 is
// a hand-over, where a sender waits until a receiver has taken its item. Senders wait while the
// queue is full, receivers while it is empty, both in arrival order. Select() waits on several
// queues and a deadline at once.
//
// No item is ever lost or delivered twice: an item moves from a sender to a receiver (or the
// buffer) under the queue's lock, and only after the receiving waiter has been claimed, atomically,
// for exactly one outcome (an item, cancellation, a deadline, or another queue of the same Select).
//
// Waiting tasks complete on their own executor, never inline in another task or thread, so the
// queue may be used from threads that are not the io_context's (SendBlocking/ReceiveBlocking).
// A parked coroutine keeps its io_context's run() from returning, like a pending timer does.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vek {

namespace asio = boost::asio;
using boost::system::error_code;

enum class ChanErrc { closed = 1 };

const boost::system::error_category& chanCategory();
inline error_code make_error_code(ChanErrc e) {
  return {static_cast<int>(e), chanCategory()};
}

}  // namespace vek

template <>
struct boost::system::is_error_code_enum<vek::ChanErrc> : std::true_type {};

namespace vek {

// The item of a queue that carries only a signal (the link reader's `done`).
struct Signal {
  friend bool operator==(Signal, Signal) = default;
};

namespace detail {

// First-in-first-out storage of the queue: a circular buffer that allocates nothing until its first
// item and grows by doubling (most queues of a gateway are idle most of the time).
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { clear(); }

  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  T& front() { return slot(0); }

  void push_back(T&& v) {
    if (n_ == cap_) grow();
    ::new (static_cast<void*>(&slot(n_))) T(std::move(v));
    ++n_;
  }
  void pop_front() {
    std::destroy_at(&slot(0));
    head_ = (head_ + 1) & (cap_ - 1);
    --n_;
  }
  void clear() {
    while (n_ > 0) pop_front();
    head_ = 0;
  }
  template <class F>
  void forEach(F&& f) {
    for (std::size_t i = 0; i < n_; ++i) f(slot(i));
  }
  // Removes the first item for which pred holds, keeping the order of the others.
  template <class Pred>
  bool eraseFirst(Pred pred) {
    std::size_t i = 0;
    while (i < n_ && !pred(slot(i))) ++i;
    if (i == n_) return false;
    for (; i + 1 < n_; ++i) slot(i) = std::move(slot(i + 1));
    std::destroy_at(&slot(n_ - 1));
    --n_;
    return true;
  }

 private:
  T& slot(std::size_t i) { return data_[(head_ + i) & (cap_ - 1)]; }
  void grow() {
    const std::size_t cap = cap_ ? 2 * cap_ : 4;
    std::unique_ptr<Storage[]> d(new Storage[cap]);
    for (std::size_t i = 0; i < n_; ++i) {
      ::new (static_cast<void*>(&d[i])) T(std::move(slot(i)));
      std::destroy_at(&slot(i));
    }
    store_ = std::move(d);
    data_ = std::launder(reinterpret_cast<T*>(store_.get()));
    cap_ = cap;
    head_ = 0;
  }
  struct Storage {
    alignas(T) unsigned char b[sizeof(T)];
  };
  std::unique_ptr<Storage[]> store_;
  T* data_ = nullptr;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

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

// The queue's lock. It is held only to move an item and to claim or schedule a waiter, never
// across a wait. Uncontended, taking and releasing it is one atomic operation each, without a call
// into the C library; a thread that finds it taken spins briefly, then sleeps in the kernel until
// the holder lets go (state 2 tells the holder that someone sleeps).
class QueueLock {
 public:
  void lock() noexcept {
    // Only ever 0 -> 1 outside the sleeping path: a 2 must stay until its holder lets go, or a
    // sleeper would never be woken.
    int free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire)) contended();
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  [[gnu::noinline]] void contended() noexcept {
    for (int i = 0; i < 64; ++i) {
      pause();
      int free = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(free, 1, std::memory_order_acquire))
        return;
    }
    // From here on whoever holds the lock is told that someone sleeps.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
  }

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<int> state_{0};
};

template <class T>
struct ChanState {
  explicit ChanState(std::size_t c) : cap(c) {}

  QueueLock m;
  const std::size_t cap;
  bool closed = false;
  Ring<T> buf;
  Ring<std::shared_ptr<RecvWaiter<T>>> receivers;
  Ring<std::shared_ptr<SendWaiter<T>>> senders;

  // All below run with m held.

  // Hands v to the first live receiver; v is moved from only on success.
  bool giveToReceiver(T& v) {
    while (!receivers.empty()) {
      auto w = std::move(receivers.front());
      receivers.pop_front();
      if (w->tryClaim()) {
        w->complete({}, std::move(v));
        return true;
      }
    }
    return false;
  }

  bool trySendLocked(T& v) {
    if (giveToReceiver(v)) return true;
    if (buf.size() < cap) {
      buf.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // Takes the next item into `out`: from the buffer (then refilling it from the first parked
  // sender), or straight from a parked sender when the buffer is empty (hand-over). The item is
  // moved once, into `out`.
  bool takeInto(std::optional<T>& out) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      while (!senders.empty()) {
        auto s = std::move(senders.front());
        senders.pop_front();
        if (s->tryClaim()) {
          buf.push_back(std::move(*s->item));
          s->complete({});
          break;
        }
      }
      return true;
    }
    while (!senders.empty()) {
      auto s = std::move(senders.front());
      senders.pop_front();
      if (s->tryClaim()) {
        out.emplace(std::move(*s->item));
        s->complete({});
        return true;
      }
    }
    return false;
  }

  std::optional<T> take() {
    std::optional<T> v;
    takeInto(v);
    return v;
  }

  template <class W>
  static void eraseFrom(Ring<std::shared_ptr<W>>& q, const W* w) {
    q.eraseFirst([w](const auto& p) { return p.get() == w; });
  }
};

template <class Handler>
auto trackedExecutor(const Handler& h) {
  return asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                      asio::execution::outstanding_work.tracked);
}

// A parked continuation that its execution context can destroy at shutdown.
struct Abandonable {
  virtual ~Abandonable() = default;
  virtual void abandon() = 0;
};

// Destroys the continuations still parked on queues when their execution context shuts down, as
// Asio does with its own pending operations. Without it a parked coroutine, which holds the queue
// that holds its continuation, would never be freed.
class ParkedService final : public asio::execution_context::service {
 public:
  using key_type = ParkedService;
  static inline asio::execution_context::id id;
  explicit ParkedService(asio::execution_context& ctx) : service(ctx) {}
  ~ParkedService() override { generation.fetch_add(1, std::memory_order_acq_rel); }

  // Changes whenever a service goes away, so that a cached pointer to one can be checked.
  static inline std::atomic<std::uint64_t> generation{0};

  void add(std::weak_ptr<Abandonable> w) {
    std::lock_guard lk(m_);
    if (parked_.size() >= pruneAt_) {
      std::erase_if(parked_, [](const auto& p) { return p.expired(); });
      pruneAt_ = std::max<std::size_t>(64, 2 * parked_.size());
    }
    parked_.push_back(std::move(w));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Abandonable>> all;
    {
      std::lock_guard lk(m_);
      all.swap(parked_);
    }
    for (auto& w : all)
      if (auto p = w.lock()) p->abandon();
  }

  std::mutex m_;
  std::vector<std::weak_ptr<Abandonable>> parked_;
  std::size_t pruneAt_ = 64;
};

template <class Executor>
void registerParked(const Executor& ex, std::weak_ptr<Abandonable> w) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // use_service locks the context's registry: remember the last one found on this thread.
  struct Last {
    asio::execution_context* ctx = nullptr;
    ParkedService* svc = nullptr;
    std::uint64_t generation = 0;
  };
  thread_local Last last;
  const std::uint64_t g = ParkedService::generation.load(std::memory_order_acquire);
  if (last.ctx != &ctx || last.generation != g)
    last = Last{&ctx, &asio::use_service<ParkedService>(ctx), g};
  last.svc->add(std::move(w));
}

// Handler and its work-tracking executor, droppable when the context shuts down.
template <class Handler>
struct Continuation {
  explicit Continuation(Handler&& hh) : h(std::move(hh)), ex(trackedExecutor(*h)) {}
  template <class... Args>
  void post(Args&&... args) {
    asio::post(*ex, [h = std::move(*h), ... args = std::forward<Args>(args)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(args)...);
    });
    drop();
  }
  void drop() {
    h.reset();
    ex.reset();
  }
  std::optional<Handler> h;
  std::optional<decltype(trackedExecutor(std::declval<const Handler&>()))> ex;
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
    k.post(ec);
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

}  // namespace detail

template <class... Ts>
class Selector;

template <class T>
class Chan {
 public:
  using value_type = T;

  // capacity 0: hand-over.
  explicit Chan(std::size_t capacity = 0) : st_(std::make_shared<detail::ChanState<T>>(capacity)) {}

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

  std::optional<T> TryReceive() {
    std::lock_guard lk(st_->m);
    return st_->take();
  }

  // Waits while the queue is full. Throws system_error(ChanErrc::closed) on a closed queue.
  asio::awaitable<void> Send(T v) {
    if (TrySend(v)) co_return;
    // The item stays here while this task waits; a receiver moves it out once.
    co_await sendFrom(&v);
  }

  // Waits while the queue is empty. Throws system_error(ChanErrc::closed) once a closed queue
  // has been drained.
  asio::awaitable<T> Receive() {
    std::optional<T> v = TryReceive();
    if (!v) {
      // A sender moves its item straight into v while this task waits.
      co_await receiveInto(&v);
    }
    co_return std::move(*v);
  }

  template <class Token>
  auto AsyncSend(T v, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [st = st_](auto handler, T item) {
          using H = decltype(handler);
          std::lock_guard lk(st->m);
          if (st->closed || st->trySendLocked(item)) {
            postNow(std::move(handler),
                    st->closed ? make_error_code(ChanErrc::closed) : error_code{});
            return;
          }
          // The item travels with the waiter.
          park(st, st->senders,
               std::make_shared<detail::HandlerSend<T, H>>(std::move(item), std::move(handler)));
        },
        token, std::move(v));
  }

  template <class Token>
  auto AsyncReceive(Token&& token) {
    return asio::async_initiate<Token, void(error_code, T)>(
        [st = st_](auto handler) {
          using H = decltype(handler);
          std::lock_guard lk(st->m);
          std::optional<T> v = st->take();
          if (v || st->closed) {
            error_code ec = v ? error_code{} : make_error_code(ChanErrc::closed);
            postNow(std::move(handler), ec, v ? std::move(*v) : T{});
            return;
          }
          park(st, st->receivers, std::make_shared<detail::HandlerRecv<T, H>>(std::move(handler)));
        },
        token);
  }

  // For threads outside the io_context. Returns false when the queue is (or gets) closed.
  bool SendBlocking(T v) {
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

  // Refuses further sends; parked senders fail with ChanErrc::closed (their items are not
  // delivered, and they are told so). Buffered items stay receivable; after them receivers get
  // ChanErrc::closed.
  void Close() {
    std::lock_guard lk(st_->m);
    if (st_->closed) return;
    st_->closed = true;
    auto err = make_error_code(ChanErrc::closed);
    st_->receivers.forEach([&](auto& w) {
      if (w->tryClaim()) w->complete(err, T{});
    });
    st_->receivers.clear();
    st_->senders.forEach([&](auto& s) {
      if (s->tryClaim()) s->complete(err);
    });
    st_->senders.clear();
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.st_ == b.st_; }

 private:
  using State = detail::ChanState<T>;

  // Send and Receive once they have to wait: the item stays in the waiting task's frame. (The
  // initiating lambdas live here, outside the coroutines, on purpose.)
  asio::awaitable<void> sendFrom(T* item) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [st = st_, item](auto handler) {
          using H = decltype(handler);
          std::lock_guard lk(st->m);
          if (st->closed || st->trySendLocked(*item)) {
            postNow(std::move(handler),
                    st->closed ? make_error_code(ChanErrc::closed) : error_code{});
            return;
          }
          park(st, st->senders,
               std::make_shared<detail::HandlerSend<T, H>>(item, std::move(handler)));
        },
        asio::use_awaitable);
  }

  asio::awaitable<void> receiveInto(std::optional<T>* out) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [st = st_, out](auto handler) {
          using H = decltype(handler);
          std::lock_guard lk(st->m);
          if (st->takeInto(*out) || st->closed) {
            postNow(std::move(handler), *out ? error_code{} : make_error_code(ChanErrc::closed));
            return;
          }
          park(st, st->receivers,
               std::make_shared<detail::HandlerRecvInto<T, H>>(out, std::move(handler)));
        },
        asio::use_awaitable);
  }

  // Completes a handler that need not wait, on its own executor.
  template <class H, class... Args>
  static void postNow(H&& handler, Args... args) {
    auto ex = detail::trackedExecutor(handler);
    asio::post(ex, [h = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
  }

  // Queues a waiter (under the lock) where cancellation and the context's shutdown can find it.
  template <class Base, class W>
  static void park(const std::shared_ptr<State>& st, detail::Ring<std::shared_ptr<Base>>& q,
                   std::shared_ptr<W> w) {
    auto slot = asio::get_associated_cancellation_slot(*w->k.h);
    if (slot.is_connected()) slot.assign(Canceller<Base>{w, st});
    detail::registerParked(*w->k.ex, w);
    q.push_back(std::move(w));
  }

  template <class... Ts>
  friend class Selector;

  // Cancels a parked waiter: if it is still unclaimed it is removed and fails with
  // operation_aborted; if an item already reached it, the item stands.
  template <class W>
  struct Canceller {
    std::weak_ptr<W> w;
    std::weak_ptr<detail::ChanState<T>> st;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      auto waiter = w.lock();
      auto state = st.lock();
      if (!waiter || !state) return;
      std::lock_guard lk(state->m);
      if (!waiter->tryClaim()) return;
      if constexpr (std::is_same_v<W, detail::RecvWaiter<T>>) {
        detail::ChanState<T>::eraseFrom(state->receivers, waiter.get());
        waiter->complete(asio::error::operation_aborted, T{});
      } else {
        detail::ChanState<T>::eraseFrom(state->senders, waiter.get());
        waiter->complete(asio::error::operation_aborted);
      }
    }
  };

  std::shared_ptr<detail::ChanState<T>> st_;
};

// Outcome of Select when its deadline passed first.
struct Timeout {};

namespace detail {

template <class... Ts>
struct SelectCore {
  virtual ~SelectCore() = default;
  bool tryClaim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  virtual void fire() = 0;
  std::atomic<bool> claimed{false};
  std::variant<Timeout, Ts...> result;
  error_code ec;
};

template <class Handler, class... Ts>
struct SelectCoreH final : SelectCore<Ts...>, Abandonable {
  explicit SelectCoreH(Handler&& hh) : k(std::move(hh)) {}
  void fire() override { k.post(); }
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
    core->ec = ec;
    if (!ec) core->result.template emplace<I + 1>(std::move(item));
    core->fire();
  }
  std::shared_ptr<SelectCore<Ts...>> core;
};

inline std::atomic<unsigned> selectRotation{0};

}  // namespace detail

template <class... Ts>
class Selector {
 public:
  using Result = std::variant<Timeout, Ts...>;

  // Receives one item from whichever queue has one first (index I+1 of the result for the I-th
  // queue), or Timeout once `timeout` has passed (never, when it is absent). Queues that are ready
  // together are served in rotating order, so none starves. Throws system_error(ChanErrc::closed)
  // when a queue is closed and drained.
  static asio::awaitable<Result> Run(std::optional<std::chrono::steady_clock::duration> timeout,
                                     Chan<Ts>... chans) {
    std::shared_ptr<detail::SelectCore<Ts...>> core;
    std::array<std::shared_ptr<void>, sizeof...(Ts)> parked{};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          using H = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto c = std::make_shared<detail::SelectCoreH<H, Ts...>>(std::move(handler));
          detail::registerParked(*c->k.ex, c);
          if (slot.is_connected())
            slot.assign([wc = std::weak_ptr(c)](asio::cancellation_type type) {
              auto sc = wc.lock();
              if (type == asio::cancellation_type::none || !sc || !sc->tryClaim()) return;
              sc->ec = asio::error::operation_aborted;
              sc->fire();
            });
          core = std::move(c);
          constexpr std::size_t n = sizeof...(Ts);
          const std::size_t start = detail::selectRotation.fetch_add(1) % n;
          for (std::size_t k = 0; k < n && !core->claimed.load(); ++k)
            registerOne(std::make_index_sequence<n>{}, (start + k) % n, core, parked, chans...);
          if (timeout && !core->claimed.load()) {
            timer.expires_after(*timeout);
            timer.async_wait([c = core](error_code ec) {
              if (!ec && c->tryClaim()) c->fire();
            });
          }
        },
        asio::use_awaitable);
    timer.cancel();
    unpark(std::make_index_sequence<sizeof...(Ts)>{}, parked, chans...);
    if (core->ec) throw boost::system::system_error(core->ec);
    co_return std::move(core->result);
  }

 private:
  template <std::size_t... Is>
  static void registerOne(std::index_sequence<Is...>, std::size_t which,
                          const std::shared_ptr<detail::SelectCore<Ts...>>& core,
                          std::array<std::shared_ptr<void>, sizeof...(Ts)>& parked,
                          Chan<Ts>&... chans) {
    ((Is == which ? registerAt<Is>(core, parked, chans) : void()), ...);
  }

  template <std::size_t I, class T>
  static void registerAt(const std::shared_ptr<detail::SelectCore<Ts...>>& core,
                         std::array<std::shared_ptr<void>, sizeof...(Ts)>& parked, Chan<T>& ch) {
    auto& st = *ch.st_;
    std::lock_guard lk(st.m);
    auto w = std::make_shared<detail::SelectRecv<I, T, Ts...>>(core);
    // Parked senders are never stale: a sender is only claimed under this lock, and whoever claims
    // it also removes it. So an item is available exactly when one of these is non-empty.
    if (!st.buf.empty() || !st.senders.empty()) {
      if (!core->tryClaim()) return;  // another queue already won
      w->complete({}, std::move(*st.take()));
      return;
    }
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
    auto* w = static_cast<detail::RecvWaiter<T>*>(
        static_cast<detail::SelectRecv<I, T, Ts...>*>(parked[I].get()));
    std::lock_guard lk(ch.st_->m);
    detail::ChanState<T>::eraseFrom(ch.st_->receivers, w);
  }
};

// co_await Select(timeout, a, b, ...): see Selector::Run.
template <class... Ts>
asio::awaitable<std::variant<Timeout, Ts...>> Select(
    std::optional<std::chrono::steady_clock::duration> timeout, Chan<Ts>... chans) {
  return Selector<Ts...>::Run(timeout, std::move(chans)...);
}

}  // namespace vek
