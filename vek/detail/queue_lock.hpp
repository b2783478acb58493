// The lock of a queue: short critical sections, shared by tasks and threads.
#pragma once

#include <atomic>

namespace vek::detail {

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

// The lock of one queue: a QueueLock, or nothing at all for a queue whose users are all tasks of
// one thread, for whom it would only cost its atomic operations.
class ChanLock {
 public:
  explicit ChanLock(bool shared) : shared_(shared) {}
  void lock() noexcept {
    if (shared_) lock_.lock();
  }
  void unlock() noexcept {
    if (shared_) lock_.unlock();
  }
  bool shared() const noexcept { return shared_; }

 private:
  QueueLock lock_;
  const bool shared_;
};

}  // namespace vek::detail
