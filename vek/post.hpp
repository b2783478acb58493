// Wake-ups of the program's own tasks, in one order with the queues' continuations.
#pragma once

#include <utility>

#include "vek/detail/run_list.hpp"

namespace vek {

// Posts f, a wake-up of one of the program's own tasks, to run on `ex` in the order of the
// queues' continuations (from the run list of its io_context when `ex` is a plain io_context
// executor): a task woken this way and a task woken by a queue run in the order they were woken.
template <class Executor, class F>
void Post(const Executor& ex, F&& f) {
  detail::schedule(ex, std::forward<F>(f));
}

}  // namespace vek
