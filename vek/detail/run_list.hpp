// The continuations that queues complete, run in turns by one handler of their io_context.
//
// Before each handler it takes from its queue, a busy io_context looks at its event poll, a
// system call. Two tasks that hand items to each other through a queue make one handler per hand
// over, and on a machine where a system call is dear that look costs more than the items' whole
// way. Queues therefore put the continuations they complete on the run list of the continuation's
// io_context, and one posted handler runs what is there (what becomes ready meanwhile too), up to
// turnLength of them, before it lets the io_context have its turn again: I/O completions and other
// posted handlers keep their place, and no continuation runs inside another task.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "vek/detail/queue_lock.hpp"
#include "vek/detail/service_cache.hpp"

namespace vek::detail {

namespace asio = boost::asio;

class RunList final : public asio::execution_context::service {
 public:
  using key_type = RunList;
  static inline asio::execution_context::id id;
  // Continuations one turn runs before the io_context runs its other handlers.
  static constexpr std::size_t turnLength = 256;

  explicit RunList(asio::execution_context& ctx) : service(ctx) {}
  ~RunList() override {
    destroy(head_);
    generation.fetch_add(1, std::memory_order_acq_rel);
  }

  // Changes whenever a run list goes away, so that a cached pointer to one can be checked.
  static inline std::atomic<std::uint64_t> generation{0};

  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    Job* next = nullptr;
  };

  // Takes j; `ex` (an executor of this list's io_context) runs the turn when none is pending.
  void Push(std::unique_ptr<Job> j, const asio::io_context::executor_type& ex) {
    Job* p = j.release();
    {
      std::lock_guard lk(m_);
      (head_ ? tail_->next : head_) = p;
      tail_ = p;
      if (scheduled_) return;
      scheduled_ = true;
    }
    asio::post(ex, Turn{this, ex});
  }

 private:
  struct Turn {
    RunList* list;
    asio::io_context::executor_type ex;
    void operator()() const { list->runTurn(ex); }
  };

  // What a turn has taken and not run yet; when a continuation throws (which ends run(), as it
  // would from the io_context's own queue) the rest goes back first in line.
  struct Taken {
    RunList* list;
    Job* head = nullptr;
    Job* tail = nullptr;
    const asio::io_context::executor_type& ex;
    ~Taken() {
      if (head) list->putBack(head, tail, ex);
    }
  };

  void runTurn(const asio::io_context::executor_type& ex) {
    std::size_t ran = 0;
    Taken taken{this, nullptr, nullptr, ex};
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (!head_) {
          scheduled_ = false;
          return;
        }
        // After a stop the io_context runs no further handler; neither does the turn, past the
        // continuations that were ready together with the one that stopped it.
        if (ran >= turnLength || (ran > 0 && ex.context().stopped())) break;
        taken.head = std::exchange(head_, nullptr);
        taken.tail = std::exchange(tail_, nullptr);
      }
      while (Job* j = taken.head) {
        taken.head = j->next;
        std::unique_ptr<Job> owned(j);
        owned->run();
        ++ran;
      }
    }
    asio::post(ex, Turn{this, ex});
  }

  void putBack(Job* head, Job* tail, const asio::io_context::executor_type& ex) {
    {
      std::lock_guard lk(m_);
      tail->next = head_;
      if (!head_) tail_ = tail;
      head_ = head;
    }
    // The turn that took them ends with the exception: a new one runs them.
    asio::post(ex, Turn{this, ex});
  }

  static void destroy(Job* j) {
    while (j) delete std::exchange(j, j->next);
  }

  // The context shuts down: continuations not run yet are destroyed with it, as its own pending
  // handlers are.
  void shutdown() override {
    Job* all;
    {
      std::lock_guard lk(m_);
      all = std::exchange(head_, nullptr);
      tail_ = nullptr;
    }
    destroy(all);
  }

  QueueLock m_;  // held only to link or unlink jobs
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  bool scheduled_ = false;  // a turn is posted or running
};

// The io_context executor behind `ex`, when it is one (not a strand or another kind): only then
// may its continuations run from a turn of the run list.
template <class Executor>
const asio::io_context::executor_type* plainIoExecutor(const Executor& ex) {
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    return ex.template target<asio::io_context::executor_type>();
  } else if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
    return &ex;
  } else {
    return nullptr;
  }
}

inline RunList& runListOf(const asio::io_context::executor_type& ex) {
  return cachedService<RunList>(ex.context());
}

template <class F>
struct RunListJob final : RunList::Job {
  explicit RunListJob(F&& ff) : f(std::move(ff)) {}
  void run() override { std::move(f)(); }
  F f;
};

// Runs f, the completion of a handler whose executor is `ex`: from the run list of its io_context
// when `ex` is a plain io_context executor, else posted to `ex` (a posted function counts as the
// context's work until it has run, as a run list's turn does).
template <class Executor, class F>
void schedule(const Executor& ex, F&& f) {
  if (const asio::io_context::executor_type* io = plainIoExecutor(ex)) {
    runListOf(*io).Push(std::make_unique<RunListJob<std::decay_t<F>>>(std::forward<F>(f)), *io);
    return;
  }
  asio::post(ex, std::forward<F>(f));
}

}  // namespace vek::detail
