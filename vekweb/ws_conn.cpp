// The ticker of all WebSocket connections, and the shared read buffer.
#include "vekweb/ws_conn.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vek/log.hpp"

namespace vekweb {

namespace {

// The program runs every connection on one thread: the list needs no lock.
std::vector<Watched*>& watched() {
  static std::vector<Watched*> list;
  return list;
}
bool ticking = false;

struct TickingFlag {
  TickingFlag() { ticking = true; }
  ~TickingFlag() { ticking = false; }  // also when the io_context drops the task
  TickingFlag(const TickingFlag&) = delete;
  TickingFlag& operator=(const TickingFlag&) = delete;
};

asio::awaitable<void> tick() {
  TickingFlag flag;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!watched().empty()) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    Ticker::Check(Clock::now(), Times().pingPeriod);
  }
}

}  // namespace

WsTimes& Times() {
  static WsTimes times;
  return times;
}

void Ticker::Add(const asio::any_io_executor& ex, Watched* w) {
  w->slot = watched().size();
  w->nextPing = Clock::now() + Times().pingPeriod;
  watched().push_back(w);
  if (!ticking) asio::co_spawn(ex, tick(), asio::detached);
}

void Ticker::Remove(Watched* w) {
  auto& list = watched();
  const std::size_t i = w->slot;
  if (i >= list.size() || list[i] != w) return;
  list[i] = list.back();
  list[i]->slot = i;
  list.pop_back();
}

namespace {
std::uint64_t slowWriters = 0;
}  // namespace

void Ticker::Check(Clock::time_point now, std::chrono::nanoseconds pingPeriod) {
  auto& list = watched();
  for (std::size_t i = 0; i < list.size(); ++i) {
    Watched* w = list[i];
    if (now >= w->readDeadline || now >= w->WriteDeadline()) {
      if (now >= w->WriteDeadline()) ++slowWriters;
      w->Close();
    } else if (now >= w->nextPing) {
      w->nextPing = now + pingPeriod;
      w->Ping();
    }
  }
}

std::size_t Ticker::Size() {
  return watched().size();
}

std::uint64_t Ticker::SlowWriters() {
  return slowWriters;
}

namespace detail {

std::span<std::uint8_t> ReadScratch() {
  thread_local std::array<std::uint8_t, 2048> buf;
  return buf;
}

void PrintPingFailure(const error_code& ec) {
  vek::Printf("\nErr= {}", ec.message());
}

}  // namespace detail

}  // namespace vekweb
