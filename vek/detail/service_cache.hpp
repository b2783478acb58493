// A context's service of one kind, found without locking the context's registry each time.
#pragma once

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <cstdint>

namespace vek::detail {

// Service must have a static atomic `generation` that its destructor changes, so that a pointer
// remembered for a context that has gone (and whose address a new one may take) is not used.
template <class Service>
Service& cachedService(boost::asio::execution_context& ctx) {
  // use_service locks the context's registry: remember the last one found on this thread.
  struct Last {
    boost::asio::execution_context* ctx = nullptr;
    Service* svc = nullptr;
    std::uint64_t generation = 0;
  };
  thread_local Last last;
  const std::uint64_t g = Service::generation.load(std::memory_order_acquire);
  if (last.ctx != &ctx || last.generation != g)
    last = Last{&ctx, &boost::asio::use_service<Service>(ctx), g};
  return *last.svc;
}

}  // namespace vek::detail
