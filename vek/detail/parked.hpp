// Continuations parked on queues: completed on their own executor, and destroyed with their
// execution context when it shuts down first.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vek/detail/run_list.hpp"
#include "vek/detail/service_cache.hpp"

namespace vek::detail {

namespace asio = boost::asio;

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
  cachedService<ParkedService>(ctx).add(std::move(w));
}

// Handler and its work-tracking executor, droppable when the context shuts down.
template <class Handler>
struct Continuation {
  explicit Continuation(Handler&& hh) : h(std::move(hh)), ex(trackedExecutor(*h)) {}
  template <class... Args>
  void post(Args&&... args) {
    // The tracked executor kept the context's run() from returning while the task was parked; the
    // scheduled completion counts as work by itself.
    const auto plain = asio::get_associated_executor(*h, asio::system_executor());
    schedule(plain, [h = std::move(*h), ... args = std::forward<Args>(args)]() mutable {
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

}  // namespace vek::detail
