// The storage of a queue's items and parked waiters.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vek::detail {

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
  // Lets go of the storage once empty; the next item allocates again.
  void release() {
    if (n_ != 0) return;
    store_.reset();
    data_ = nullptr;
    cap_ = 0;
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

}  // namespace vek::detail
