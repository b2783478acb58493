// Queue semantics: order, back-pressure, hand-over, select, close, cancellation, threads.
#include "vek/chan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vek/run_ready.hpp"

namespace vek {
namespace {

asio::awaitable<void> produce(Chan<int> c, int n) {
  for (int i = 0; i < n; ++i) co_await c.Send(i);
}

asio::awaitable<void> consume(Chan<int> c, int n, std::vector<int>* out) {
  for (int i = 0; i < n; ++i) out->push_back(*co_await c.Receive());
}

// Queues of both kinds: the single-thread behaviour below holds for a queue made for one thread
// too, which takes no lock.
constexpr QueueUse bothUses[] = {QueueUse::anyThread, QueueUse::oneThread};

const char* useName(QueueUse u) {
  return u == QueueUse::anyThread ? "any thread" : "one thread";
}

TEST(Chan, KeepsOrderAcrossCapacities) {
  for (QueueUse use : bothUses) {
    for (std::size_t cap : {0u, 1u, 10u}) {
      asio::io_context io;
      Chan<int> c(cap, use);
      std::vector<int> got;
      asio::co_spawn(io, produce(c, 100), asio::detached);
      asio::co_spawn(io, consume(c, 100, &got), asio::detached);
      io.run();
      ASSERT_EQ(got.size(), 100u) << "capacity " << cap << ", " << useName(use);
      for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    }
  }
}

asio::awaitable<void> selectLoop(Chan<int> a, Chan<int> b, int n, std::vector<int>* out) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await Select(std::chrono::seconds(5), a, b);
    if (r.index() == 1) out->push_back(std::get<1>(r));
    if (r.index() == 2) out->push_back(1000 + std::get<2>(r));
  }
}

TEST(Chan, SelectTakesFromBoth) {
  asio::io_context io;
  Chan<int> a(0), b(3);
  std::vector<int> got;
  asio::co_spawn(io, produce(a, 50), asio::detached);
  asio::co_spawn(io, produce(b, 50), asio::detached);
  asio::co_spawn(io, selectLoop(a, b, 100, &got), asio::detached);
  io.run();
  EXPECT_EQ(got.size(), 100u);
}

// The queue's lock under contention from more threads than cores, some of which hold it long
// enough that others go to sleep: every holder is alone, and every thread gets through.
TEST(QueueLock, ExclusiveUnderContention) {
  constexpr int threads = 8, rounds = 20000;
  detail::QueueLock lock;
  long counter = 0;  // guarded by lock only
  std::promise<void> allDone;
  std::thread runner([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < rounds; ++i) {
          std::lock_guard lk(lock);
          ++counter;
          if ((i + t) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
    for (auto& th : ts) th.join();
    allDone.set_value();
  });
  if (allDone.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "threads still waiting for the lock after 60 s";
    std::abort();  // the stuck threads cannot be joined
  }
  runner.join();
  EXPECT_EQ(counter, long{threads} * rounds);
}

TEST(Chan, CrossThreadSenders) {
  asio::io_context io;
  Chan<int> c(4);
  std::vector<int> got;
  asio::co_spawn(io, consume(c, 4000, &got), asio::detached);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([c, t]() mutable {
      for (int i = 0; i < 1000; ++i) c.SendBlocking(t * 1000 + i);
    });
  io.run();
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.size(), 4000u);
}

using namespace std::chrono_literals;

asio::awaitable<void> produceCounting(Chan<int> c, int n, int* sent) {
  for (int i = 0; i < n; ++i) {
    co_await c.Send(i);
    ++*sent;
  }
}

TEST(Chan, BackPressureAtCapacity) {
  for (std::size_t cap : {1u, 3u, 10u}) {
    SCOPED_TRACE(cap);
    asio::io_context io;
    Chan<int> c(cap);
    int sent = 0;
    asio::co_spawn(io, produceCounting(c, 20, &sent), asio::detached);
    RunReady(io);
    EXPECT_EQ(sent, static_cast<int>(cap)) << "the sender waits once the queue is full";
    EXPECT_EQ(c.size(), cap);
    EXPECT_FALSE(c.TrySend(99));
    for (int taken = 0; taken < 20; ++taken) {
      auto v = c.TryReceive();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, taken);
      RunReady(io);
      EXPECT_EQ(sent, std::min(20, static_cast<int>(cap) + taken + 1));
      EXPECT_LE(c.size(), cap);
    }
    EXPECT_FALSE(c.TryReceive());
  }
}

TEST(Chan, HandOverWaitsUntilTaken) {
  asio::io_context io;
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1)) << "no receiver waits";
  int sent = 0;
  asio::co_spawn(io, produceCounting(c, 2, &sent), asio::detached);
  RunReady(io);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.TryReceive(), 0);
  RunReady(io);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(c.TryReceive(), 1);
  RunReady(io);
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(c.TryReceive());

  // A waiting receiver takes a TrySend directly.
  std::vector<int> got;
  asio::co_spawn(io, consume(c, 1, &got), asio::detached);
  RunReady(io);
  EXPECT_TRUE(c.TrySend(7));
  RunReady(io);
  EXPECT_EQ(got, std::vector<int>{7});
}

asio::awaitable<void> selectCount(Chan<int> a, Chan<int> b, int n, int* fromA, int* fromB) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await Select(std::nullopt, a, b);
    ++*(r.index() == 1 ? fromA : fromB);
  }
}

// Two queues that are always ready are served alike.
TEST(Chan, SelectFairness) {
  asio::io_context io;
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.TrySend(i));
    ASSERT_TRUE(b.TrySend(i));
  }
  int fromA = 0, fromB = 0;
  asio::co_spawn(io, selectCount(a, b, 1000, &fromA, &fromB), asio::detached);
  RunReady(io);
  EXPECT_EQ(fromA + fromB, 1000);
  EXPECT_GE(fromA, 400);
  EXPECT_GE(fromB, 400);
}

asio::awaitable<void> selectOnce(Chan<int> a, Chan<int> b, std::chrono::milliseconds t,
                                 std::size_t* index) {
  auto r = co_await Select(t, a, b);
  *index = r.index();
}

TEST(Chan, SelectTimeout) {
  asio::io_context io;
  Chan<int> a(1), b(0);
  std::size_t index = 99;
  asio::co_spawn(io, selectOnce(a, b, 1ms, &index), asio::detached);
  io.run_for(5s);
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(a.TrySend(1)) << "the timed-out select left nothing parked";
  EXPECT_FALSE(b.TrySend(1));
  index = 99;
  asio::co_spawn(io, selectOnce(a, b, 1ms, &index), asio::detached);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(index, 1u);
}

struct Tally {
  std::multiset<int> seen;
  int timeouts = 0;
};

// Selects with a short deadline (so deadlines and items race) until `total` items have come.
asio::awaitable<void> selectAll(Chan<int> a, Chan<int> b, Chan<int> c, int total, Tally* t) {
  while (static_cast<int>(t->seen.size()) < total) {
    auto r = co_await Select(std::chrono::microseconds(t->timeouts % 3 * 50), a, b, c);
    switch (r.index()) {
      case 0:
        ++t->timeouts;
        break;
      case 1:
        t->seen.insert(std::get<1>(r));
        break;
      case 2:
        t->seen.insert(std::get<2>(r));
        break;
      case 3:
        t->seen.insert(std::get<3>(r));
        break;
    }
  }
}

asio::awaitable<void> produceRange(Chan<int> c, int from, int to) {
  for (int i = from; i < to; ++i) co_await c.Send(i);
}

// Coroutine and thread senders into a hand-over, a one-slot and a buffered queue, one selecting
// receiver racing deadlines: every item arrives exactly once.
TEST(Chan, SelectUnderStressLosesAndDuplicatesNothing) {
  constexpr int per = 3000;
  asio::io_context io;
  Chan<int> a(0), b(1), c(5);
  Tally t;
  asio::co_spawn(io, produceRange(a, 0, per), asio::detached);
  asio::co_spawn(io, produceRange(b, per, 2 * per), asio::detached);
  asio::co_spawn(io, produceRange(c, 2 * per, 3 * per), asio::detached);
  std::vector<std::thread> threads;
  int base = 3 * per;
  for (Chan<int> ch : {a, b, c}) {
    threads.emplace_back([ch, base]() mutable {
      for (int i = base; i < base + per; ++i) ch.SendBlocking(i);
    });
    base += per;
  }
  asio::co_spawn(io, selectAll(a, b, c, 6 * per, &t), asio::detached);
  io.run_for(60s);
  for (auto& th : threads) th.join();
  ASSERT_EQ(t.seen.size(), std::size_t{6 * per});
  for (int i = 0; i < 6 * per; ++i) ASSERT_EQ(t.seen.count(i), 1u) << i;
  EXPECT_FALSE(a.TryReceive());
  EXPECT_FALSE(b.TryReceive());
  EXPECT_FALSE(c.TryReceive());
}

// Sends from..to, pausing 1 ms after every 100 items, so that a selecting receiver's deadlines
// also come.
asio::awaitable<void> producePaced(Chan<int> c, int from, int to) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = from; i < to; ++i) {
    co_await c.Send(i);
    if (i % 100 == 99) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// The same on queues made for one thread, with coroutine senders only: every item arrives exactly
// once while deadlines may race the items.
TEST(Chan, OneThreadSelectUnderStressLosesAndDuplicatesNothing) {
  constexpr int per = 3000;
  asio::io_context io;
  Chan<int> a(0, QueueUse::oneThread), b(1, QueueUse::oneThread), c(5, QueueUse::oneThread);
  Tally t;
  asio::co_spawn(io, producePaced(a, 0, per), asio::detached);
  asio::co_spawn(io, producePaced(b, per, 2 * per), asio::detached);
  asio::co_spawn(io, producePaced(c, 2 * per, 3 * per), asio::detached);
  asio::co_spawn(io, selectAll(a, b, c, 3 * per, &t), asio::detached);
  io.run_for(60s);
  ASSERT_EQ(t.seen.size(), std::size_t{3 * per});
  for (int i = 0; i < 3 * per; ++i) ASSERT_EQ(t.seen.count(i), 1u) << i;
  // Drained, a select on them ends at its deadline and leaves nothing parked.
  std::size_t index = 99;
  asio::co_spawn(io, selectOnce(a, b, 1ms, &index), asio::detached);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(index, 0u);
  EXPECT_FALSE(a.TrySend(1)) << "no receiver left parked on the hand-over";
}

// A thread that blocks on a queue made for one thread's tasks is refused at once, before it
// touches the queue.
TEST(Chan, OneThreadQueueRefusesBlockingUse) {
  Chan<int> c(1, QueueUse::oneThread);
  EXPECT_THROW(c.SendBlocking(1), std::logic_error);
  EXPECT_THROW(c.ReceiveBlocking(), std::logic_error);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_EQ(c.TryReceive(), 2);
}

// A receive cancelled while items arrive from another thread: an item either reaches the
// cancelled receiver (which then reports it) or stays in the queue, never vanishes. Both forms:
// the completion-token AsyncReceive, and Receive run as its own task so that each round has its
// own cancellation signal.
asio::awaitable<void> cancelledReceives(Chan<int> c, int rounds, bool viaReceive,
                                        std::vector<int>* got, int* aborted) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    // The signal outlives the receive: one that completes first leaves the emit to run later.
    auto sig = std::make_shared<asio::cancellation_signal>();
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::all); });
    auto bound = asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable));
    if (viaReceive) {
      auto [e, v] = co_await asio::co_spawn(ex, c.Receive(), bound);
      if (v) {
        got->push_back(*v);
      } else {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& x) {
          if (x.code() == asio::error::operation_aborted) ++*aborted;
        }
      }
    } else {
      auto [ec, v] = co_await c.AsyncReceive(bound);
      if (!ec)
        got->push_back(v);
      else if (ec == asio::error::operation_aborted)
        ++*aborted;
    }
  }
}

TEST(Chan, CancelledReceiveNeverLosesAnItem) {
  constexpr int n = 5000;
  for (bool viaReceive : {false, true}) {
    SCOPED_TRACE(viaReceive ? "Receive" : "AsyncReceive");
    asio::io_context io;
    Chan<int> c(2);
    std::vector<int> got;
    int aborted = 0;
    std::thread sender([c]() mutable {
      for (int i = 0; i < n; ++i) c.SendBlocking(i);
    });
    asio::co_spawn(io, cancelledReceives(c, 3 * n, viaReceive, &got, &aborted), asio::detached);
    // Keep draining after the rounds so the sender always finishes.
    while (!io.stopped() || got.size() < static_cast<std::size_t>(n)) {
      io.run_for(10ms);
      if (io.stopped()) {
        while (auto v = c.TryReceive()) got.push_back(*v);
        if (got.size() >= static_cast<std::size_t>(n)) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    sender.join();
    while (auto v = c.TryReceive()) got.push_back(*v);
    ASSERT_EQ(got.size(), std::size_t{n});
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i) << "in order, once each";
    EXPECT_GT(aborted, 0);
  }
}

// A cancelled send either delivered its item (and says so) or did not (and says so).
asio::awaitable<void> cancelledSends(Chan<int> c, int rounds, std::vector<int>* delivered) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    // The signal outlives the send: a send that completes first (the receiver took the item)
    // leaves the emit to run later.
    auto sig = std::make_shared<asio::cancellation_signal>();
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::all); });
    auto [ec] = co_await c.AsyncSend(
        i, asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
    if (!ec) delivered->push_back(i);
  }
  c.Close();
}

TEST(Chan, CancelledSendReportsTruthfully) {
  asio::io_context io;
  Chan<int> c(0);
  std::vector<int> delivered, received;
  std::thread receiver([c, &received]() mutable {
    while (auto v = c.ReceiveBlocking()) received.push_back(*v);
  });
  asio::co_spawn(io, cancelledSends(c, 5000, &delivered), asio::detached);
  io.run_for(60s);
  receiver.join();
  EXPECT_EQ(received, delivered);
  EXPECT_LT(delivered.size(), 5000u) << "some sends were cancelled";
}

asio::awaitable<void> receiveOutcome(Chan<int> c, std::string* out) {
  try {
    std::optional<int> v = co_await c.Receive();
    *out = v ? std::to_string(*v) : "closed";
  } catch (const boost::system::system_error& e) {
    *out = e.code() == ChanErrc::closed ? "closed" : e.what();
  }
}

asio::awaitable<void> sendOutcome(Chan<int> c, int v, std::string* out) {
  try {
    co_await c.Send(v);
    *out = "sent";
  } catch (const boost::system::system_error& e) {
    *out = e.code() == ChanErrc::closed ? "closed" : e.what();
  }
}

TEST(Chan, CloseSemantics) {
  asio::io_context io;
  Chan<int> c(2);
  c.TrySend(1);
  c.TrySend(2);
  std::string parkedSend;
  asio::co_spawn(io, sendOutcome(c, 3, &parkedSend), asio::detached);
  RunReady(io);
  EXPECT_EQ(parkedSend, "");
  c.Close();
  c.Close();
  RunReady(io);
  EXPECT_EQ(parkedSend, "closed") << "a waiting sender is told its item was not taken";
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(c.TrySend(4));
  EXPECT_FALSE(c.SendBlocking(5));
  std::string late;
  asio::co_spawn(io, sendOutcome(c, 6, &late), asio::detached);
  std::string r1, r2, r3;
  asio::co_spawn(io, receiveOutcome(c, &r1), asio::detached);
  asio::co_spawn(io, receiveOutcome(c, &r2), asio::detached);
  asio::co_spawn(io, receiveOutcome(c, &r3), asio::detached);
  RunReady(io);
  EXPECT_EQ(late, "closed");
  EXPECT_EQ(r1, "1") << "buffered items stay receivable";
  EXPECT_EQ(r2, "2");
  EXPECT_EQ(r3, "closed");
  EXPECT_FALSE(c.ReceiveBlocking());

  // Receivers already waiting are woken by Close.
  Chan<int> d(0);
  std::string w1, w2;
  asio::co_spawn(io, receiveOutcome(d, &w1), asio::detached);
  asio::co_spawn(io, receiveOutcome(d, &w2), asio::detached);
  RunReady(io);
  d.Close();
  RunReady(io);
  EXPECT_EQ(w1, "closed");
  EXPECT_EQ(w2, "closed");
}

// Receive on a closed queue: the items still buffered come first, then nothing, for receivers
// that come after the close as for those already waiting when it comes.
TEST(Chan, ReceiveEndsWithNothingOnceClosedAndDrained) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<int> buffered;      // sent before the receivers start
    bool closeBeforeReceivers;      // else closed while they wait
    std::vector<std::string> want;  // per receiver, in the order they started
  };
  const Case cases[] = {
      {"closed and empty", 2, {}, true, {"closed", "closed"}},
      {"hand-over closed", 0, {}, true, {"closed"}},
      {"closed with items left", 3, {1, 2}, true, {"1", "2", "closed", "closed"}},
      {"closed while receivers wait", 2, {}, false, {"closed", "closed"}},
      {"hand-over closed while a receiver waits", 0, {}, false, {"closed"}},
      {"items taken, then closed while the next waits", 2, {1, 2}, false, {"1", "2", "closed"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    Chan<int> c(tc.capacity);
    for (int v : tc.buffered) ASSERT_TRUE(c.TrySend(v));
    if (tc.closeBeforeReceivers) c.Close();
    std::vector<std::string> got(tc.want.size());
    for (auto& out : got) asio::co_spawn(io, receiveOutcome(c, &out), asio::detached);
    RunReady(io);
    if (!tc.closeBeforeReceivers) {
      for (std::size_t i = tc.buffered.size(); i < got.size(); ++i)
        EXPECT_EQ(got[i], "") << "receiver " << i << " waits until the close";
      c.Close();
      RunReady(io);
    }
    EXPECT_EQ(got, tc.want);
    EXPECT_FALSE(c.ReceiveBlocking()) << "a thread gets nothing too";
  }
}

// SendUnlessClosed: delivered while the queue is open, waiting while it is full; a queue closed
// before or during the wait is an answer (false), not an exception, and the item is not delivered.
asio::awaitable<void> sendUnlessClosed(Chan<int> c, int v, std::string* out) {
  *out = co_await c.SendUnlessClosed(v) ? "sent" : "closed";
}

TEST(Chan, SendUnlessClosedAnswersFalseOnAClosedQueue) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int buffered;     // items sent before
    bool closeFirst;  // else closed while the sender waits
    const char* want;
    std::vector<int> received;  // what a receiver gets afterwards
  };
  const Case cases[] = {
      {"room", 2, 0, false, "sent", {7}},
      {"closed and empty", 2, 0, true, "closed", {}},
      {"full, closed while waiting", 1, 1, false, "closed", {1}},
      {"hand-over, closed while waiting", 0, 0, false, "closed", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    Chan<int> c(tc.capacity);
    for (int i = 1; i <= tc.buffered; ++i) ASSERT_TRUE(c.TrySend(i));
    if (tc.closeFirst) c.Close();
    std::string got;
    asio::co_spawn(io, sendUnlessClosed(c, 7, &got), asio::detached);
    RunReady(io);
    if (!tc.closeFirst && got.empty()) {
      c.Close();
      RunReady(io);
    }
    EXPECT_EQ(got, tc.want);
    c.Close();
    std::vector<int> rest;
    while (auto v = c.TryReceive()) rest.push_back(*v);
    EXPECT_EQ(rest, tc.received);
  }
}

// Cancelling a task parked in Receive ends its wait with operation_aborted and leaves no receiver
// behind that could take a later item.
asio::awaitable<void> receiveUntilCancelled(Chan<int> c, std::string* out) {
  try {
    std::optional<int> v = co_await c.Receive();
    *out = v ? std::to_string(*v) : "closed";
  } catch (const boost::system::system_error& e) {
    *out = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
}

TEST(Chan, ReceiveHonoursCancellation) {
  for (auto [capacity, use] : {std::pair{std::size_t{0}, QueueUse::anyThread},
                               std::pair{std::size_t{1}, QueueUse::anyThread},
                               std::pair{std::size_t{0}, QueueUse::oneThread},
                               std::pair{std::size_t{1}, QueueUse::oneThread}}) {
    SCOPED_TRACE(useName(use));
    SCOPED_TRACE(capacity);
    asio::io_context io;
    Chan<int> c(capacity, use);
    std::string out;
    asio::cancellation_signal sig;
    asio::co_spawn(io, receiveUntilCancelled(c, &out),
                   asio::bind_cancellation_slot(sig.slot(), asio::detached));
    RunReady(io);
    EXPECT_EQ(out, "");
    sig.emit(asio::cancellation_type::terminal);
    RunReady(io);
    EXPECT_EQ(out, "aborted");
    EXPECT_EQ(c.TrySend(7), capacity > 0) << "no receiver is left parked";
    if (capacity > 0) {
      EXPECT_EQ(c.TryReceive(), 7);
    }
  }
}

asio::awaitable<void> selectOutcome(Chan<int> a, Chan<Signal> b, std::string* out) {
  try {
    auto r = co_await Select(std::nullopt, a, b);
    *out = std::holds_alternative<Closed>(r) ? "closed" : "index " + std::to_string(r.index());
  } catch (const boost::system::system_error& e) {
    *out = e.what();
  }
}

TEST(Chan, SelectOnClosedQueue) {
  asio::io_context io;
  Chan<int> a(1);
  Chan<Signal> b(0);
  a.TrySend(5);
  a.Close();
  std::string first, second, parked;
  asio::co_spawn(io, selectOutcome(a, b, &first), asio::detached);
  RunReady(io);
  EXPECT_EQ(first, "index 1");
  asio::co_spawn(io, selectOutcome(a, b, &second), asio::detached);
  RunReady(io);
  EXPECT_EQ(second, "closed");

  Chan<int> c(0);
  asio::co_spawn(io, selectOutcome(c, b, &parked), asio::detached);
  RunReady(io);
  b.Close();
  RunReady(io);
  EXPECT_EQ(parked, "closed");
}

// Several threads send while a coroutine receives: nothing lost or doubled, each thread's items
// in its own order.
TEST(Chan, CrossThreadSendersKeepTheirOrder) {
  constexpr int threads = 4, per = 5000;
  asio::io_context io;
  Chan<int> c(3);
  std::vector<int> got;
  asio::co_spawn(io, consume(c, threads * per, &got), asio::detached);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([c, t]() mutable {
      for (int i = 0; i < per; ++i) c.SendBlocking(t * per + i);
    });
  io.run_for(60s);
  for (auto& t : ts) t.join();
  ASSERT_EQ(got.size(), std::size_t{threads * per});
  std::vector<int> last(threads, -1);
  for (int v : got) {
    int t = v / per;
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(last[t], t * per + per - 1);
}

// A thread receives what coroutines send.
TEST(Chan, ThreadReceivesFromCoroutines) {
  asio::io_context io;
  Chan<int> c(0);
  std::vector<int> got;
  std::thread receiver([c, &got]() mutable {
    for (int i = 0; i < 2000; ++i) got.push_back(*c.ReceiveBlocking());
  });
  asio::co_spawn(io, produce(c, 1000), asio::detached);
  asio::co_spawn(io, produceRange(c, 1000, 2000), asio::detached);
  io.run_for(60s);
  receiver.join();
  ASSERT_EQ(got.size(), 2000u);
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
}

// Tasks still parked on a queue when their io_context is destroyed are freed with it, as Asio
// frees its own pending operations; otherwise task and queue would keep each other alive.
asio::awaitable<void> parkedReceive(Chan<int> c, std::shared_ptr<int> token) {
  (void)token;
  co_await c.Receive();
}

asio::awaitable<void> parkedSend(Chan<int> c, std::shared_ptr<int> token) {
  (void)token;
  co_await c.Send(1);
}

asio::awaitable<void> parkedSelect(Chan<int> a, Chan<int> b, std::shared_ptr<int> token) {
  (void)token;
  co_await Select(std::nullopt, a, b);
}

// Several contexts one after the other, usually at the same address: each one's parked tasks are
// freed with it, not with a context that came before.
TEST(Chan, ParkedTasksAreFreedWithTheirContext) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const QueueUse use = bothUses[round % 2];
    std::weak_ptr<int> recv, send, sel;
    {
      asio::io_context io;
      Chan<int> empty(1, use), full(0, use), a(0, use), b(0, use);
      auto t1 = std::make_shared<int>(1), t2 = std::make_shared<int>(2),
           t3 = std::make_shared<int>(3);
      recv = t1;
      send = t2;
      sel = t3;
      asio::co_spawn(io, parkedReceive(empty, std::move(t1)), asio::detached);
      asio::co_spawn(io, parkedSend(full, std::move(t2)), asio::detached);
      asio::co_spawn(io, parkedSelect(a, b, std::move(t3)), asio::detached);
      io.run_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(recv.expired());
      EXPECT_FALSE(send.expired());
      EXPECT_FALSE(sel.expired());
    }
    EXPECT_TRUE(recv.expired());
    EXPECT_TRUE(send.expired());
    EXPECT_TRUE(sel.expired());
  }
}

// The queue's storage: wrap-around, growth while wrapped, removal from the middle, and every item
// destroyed exactly once.
TEST(Chan, RingKeepsOrderThroughWrapAndGrowth) {
  detail::Ring<std::shared_ptr<int>> r;
  std::vector<int> want;
  int next = 0;
  auto push = [&] {
    r.push_back(std::make_shared<int>(next));
    want.push_back(next++);
  };
  auto pop = [&] {
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(*r.front(), want.front());
    r.pop_front();
    want.erase(want.begin());
  };
  for (int i = 0; i < 3; ++i) push();
  pop();
  pop();
  for (int i = 0; i < 10; ++i) push();  // grows while the items wrap around the end
  pop();
  EXPECT_TRUE(r.eraseFirst([](const auto& p) { return *p == 7; }));
  std::erase(want, 7);
  EXPECT_FALSE(r.eraseFirst([](const auto& p) { return *p == 7; }));
  EXPECT_EQ(r.size(), want.size());
  std::vector<int> seen;
  r.forEach([&](const auto& p) { seen.push_back(*p); });
  EXPECT_EQ(seen, want);
  std::weak_ptr<int> last = r.front();
  r.clear();
  want.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(last.expired());
  push();
  pop();
  EXPECT_TRUE(r.empty());
  // Letting go of the storage keeps what is queued, and an emptied ring allocates again.
  push();
  push();
  r.release();
  EXPECT_EQ(r.size(), 2u);
  pop();
  pop();
  r.release();
  for (int i = 0; i < 6; ++i) push();
  pop();
  for (int i = 0; i < 3; ++i) push();
  while (!r.empty()) pop();
}

// Trim on a queue with buffered items keeps them; on an empty queue it lets go of the storage and
// the queue goes on, back-pressure included.
TEST(Chan, TrimKeepsItemsAndTheQueueWorking) {
  Chan<int> c(3);
  ASSERT_TRUE(c.TrySend(1));
  ASSERT_TRUE(c.TrySend(2));
  c.Trim();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.TryReceive(), 1);
  EXPECT_EQ(c.TryReceive(), 2);
  c.Trim();
  EXPECT_EQ(c.size(), 0u);
  for (int i = 3; i <= 5; ++i) ASSERT_TRUE(c.TrySend(i));
  EXPECT_FALSE(c.TrySend(6));
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(*c.TryReceive());
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
  c.Trim();
  c.Close();
  c.Trim();
  EXPECT_FALSE(c.TryReceive());
}

// Cancelling a task parked in Select ends its wait with operation_aborted.
asio::awaitable<void> selectUntilCancelled(Chan<int> a, bool* aborted) {
  try {
    co_await Select(std::nullopt, a);
  } catch (const boost::system::system_error& e) {
    *aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(Chan, SelectHonoursCancellation) {
  asio::io_context io;
  Chan<int> a(0);
  bool aborted = false;
  asio::cancellation_signal sig;
  asio::co_spawn(io, selectUntilCancelled(a, &aborted),
                 asio::bind_cancellation_slot(sig.slot(), asio::detached));
  io.run_for(std::chrono::milliseconds(10));
  sig.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(a.TrySend(5) == false);  // nobody is waiting any more
}

}  // namespace
}  // namespace vek
