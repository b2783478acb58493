// Waiting on several queues and a deadline at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "vek/chan.hpp"
#include "vek/detail/select_impl.hpp"

namespace vek {

// Outcome of Select when its deadline passed first.
struct Timeout {};

// Outcome of Select when one of its queues has been closed and drained.
struct Closed {};

// co_await Select(timeout, a, b, ...): one item from whichever queue has one first (index I+1 of
// the result for the I-th queue), Timeout once `timeout` has passed (never, when it is absent), or
// Closed once one of the queues is closed and drained. Queues that are ready together are served
// in rotating order, so none starves; the queues not chosen keep their items. Throws
// system_error(operation_aborted) only when the waiting task is cancelled.
template <class... Ts>
asio::awaitable<std::variant<Timeout, Ts..., Closed>> Select(
    std::optional<std::chrono::steady_clock::duration> timeout, Chan<Ts>... chans) {
  return detail::Selector<Ts...>::Run(timeout, std::move(chans)...);
}

}  // namespace vek
