// The ticker of the WebSocket connections, and the shared read buffer.
#include "vekweb/ws_conn.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vek/log.hpp"

namespace vekweb {

// The values follow the order of State's members: the list starts empty and no task is ticking
// until the first Add.
Ticker::Ticker(asio::any_io_executor ex, WsTimes times)
    : st_(std::make_shared<State>(State{std::move(ex), times, {}, false, 0})) {}

// Static and given its own shared_ptr, so the task never touches the Ticker itself.
asio::awaitable<void> Ticker::tick(std::shared_ptr<State> st) {
  struct TickingFlag {
    explicit TickingFlag(State& s) : st(s) { st.ticking = true; }
    ~TickingFlag() { st.ticking = false; }  // also when the io_context drops the task
    TickingFlag(const TickingFlag&) = delete;
    TickingFlag& operator=(const TickingFlag&) = delete;
    State& st;
  } flag(*st);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!st->list.empty()) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait was cancelled, so the task ends without another pass.
    if (ec) break;
    check(*st, Clock::now(), st->times.pingPeriod);
  }
}

void Ticker::Add(Watched* w) {
  State& st = *st_;
  w->slot = st.list.size();
  w->nextPing = Clock::now() + st.times.pingPeriod;
  st.list.push_back(w);
  // The task ends when it finds the list empty, so a later Add has to start one again.
  if (!st.ticking) asio::co_spawn(st.ex, tick(st_), asio::detached);
}

// The last entry moves into the gap: removing b from [a, b, c] leaves [a, c] with c's slot now 1.
// Order is not kept, but no search is needed. The slot is checked first, so removing twice does
// nothing.
void Ticker::Remove(Watched* w) {
  auto& list = st_->list;
  const std::size_t i = w->slot;
  if (i >= list.size() || list[i] != w) return;
  list[i] = list.back();
  list[i]->slot = i;
  list.pop_back();
}

void Ticker::Check(Clock::time_point now, std::chrono::nanoseconds pingPeriod) {
  check(*st_, now, pingPeriod);
}

void Ticker::check(State& st, Clock::time_point now, std::chrono::nanoseconds pingPeriod) {
  auto& list = st.list;
  // Close and Ping must not change the list during this loop. WsConn keeps to that, since its
  // completions run later through the executor.
  for (std::size_t i = 0; i < list.size(); ++i) {
    Watched* w = list[i];
    if (now >= w->readDeadline || now >= w->WriteDeadline()) {
      // Only a late write counts as slow; a connection closed for its read deadline alone does
      // not.
      if (now >= w->WriteDeadline()) ++st.slowWriters;
      w->Close();
    } else if (now >= w->nextPing) {
      // Counted from now, not from the missed time, so a delayed pass is not followed by a burst
      // of pings.
      w->nextPing = now + pingPeriod;
      w->Ping();
    }
  }
}

namespace detail {

std::span<std::uint8_t> ReadScratch() {
  // Shared by all plain connections of the thread: the next read overwrites it, so the parser must
  // take the bytes before that.
  thread_local std::array<std::uint8_t, 2048> buf;
  return buf;
}

void PrintPingFailure(const error_code& ec) {
  vek::Printf("\nErr= {}", ec.message());
}

}  // namespace detail

}  // namespace vekweb
