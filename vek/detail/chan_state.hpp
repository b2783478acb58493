// A queue's shared state: the buffer and the parked waiters, and the moves of an item between
// them under the queue's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "vek/detail/queue_lock.hpp"
#include "vek/detail/ring.hpp"
#include "vek/detail/waiters.hpp"

namespace vek::detail {

template <class T>
struct ChanState {
  ChanState(std::size_t c, bool shared) : m(shared), cap(c) {}

  ChanLock m;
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

}  // namespace vek::detail
