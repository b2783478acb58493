// The run list: wake-ups of queues and of Post in one order, in turns that leave the io_context
// its own handlers, on the right executor, and never lost or leaked.
#include "vek/post.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vek/chan.hpp"
#include "vek/run_ready.hpp"

namespace vek {
namespace {

using detail::RunList;

asio::awaitable<void> pingPong(Chan<int> in, Chan<int> out, int rounds, int* done,
                               int* roundsDone = nullptr) {
  for (int i = 0; i < rounds; ++i) {
    co_await out.Send(i);
    if (!co_await in.Receive()) co_return;
    if (roundsDone) ++*roundsDone;
  }
  ++*done;
}

asio::awaitable<void> echo(Chan<int> in, Chan<int> out, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::optional<int> v = co_await in.Receive();
    if (!v) co_return;
    co_await out.Send(*v);
  }
}

// Two tasks that hand items back and forth: what the run list is for. Their wake-ups run in turns
// of one io_context handler each, not one handler per wake-up (each of which would cost a look at
// the event poll on a context with I/O).
TEST(RunList, HandOversRunInTurnsOfOneHandler) {
  asio::io_context io;
  asio::steady_timer keepsAReactor(io);  // as in the programs: the context has its event poll
  Chan<int> a(0), b(0);
  constexpr int rounds = 2000;
  int done = 0;
  asio::co_spawn(io, pingPong(a, b, rounds, &done), asio::detached);
  asio::co_spawn(io, echo(b, a, rounds), asio::detached);
  std::size_t handlers = 0;
  for (int i = 0; i < 100000 && done == 0; ++i) handlers += io.poll();
  ASSERT_EQ(done, 1);
  // Each round wakes each task at least once: 4000 wake-ups or more.
  EXPECT_LT(handlers, 4 * rounds / RunList::turnLength + 20);
}

// The echo above that, after its tenth item, posts a handler the ordinary way.
asio::awaitable<void> echoThenPost(Chan<int> in, Chan<int> out, int rounds, const int* count,
                                   int* countWhenRun) {
  for (int i = 0; i < rounds; ++i) {
    std::optional<int> v = co_await in.Receive();
    if (!v) co_return;
    if (i == 10) {
      auto ex = co_await asio::this_coro::executor;
      asio::post(ex, [count, countWhenRun] { *countWhenRun = *count; });
    }
    co_await out.Send(*v);
  }
}

// Between two turns the io_context runs its other handlers: tasks that keep handing over do not
// hold back a handler posted the ordinary way for more than a turn.
TEST(RunList, ATurnEndsAfterItsLengthAndOtherHandlersRun) {
  asio::io_context io;
  Chan<int> a(0), b(0);
  constexpr int rounds = 4 * static_cast<int>(RunList::turnLength);
  int done = 0, roundsDone = 0, roundsWhenRun = -1;
  asio::co_spawn(io, pingPong(a, b, rounds, &done, &roundsDone), asio::detached);
  asio::co_spawn(io, echoThenPost(b, a, rounds, &roundsDone, &roundsWhenRun), asio::detached);
  RunReady(io);
  EXPECT_EQ(done, 1);
  // Posted at round 10; a round is two wake-ups at least.
  EXPECT_GE(roundsWhenRun, 10);
  EXPECT_LE(roundsWhenRun, 11 + static_cast<int>(RunList::turnLength) / 2)
      << "the posted handler waited for more than a turn";
}

// Post and the queues' wake-ups share one order: a task woken by a queue before a Post runs before
// it, and after a Post made before the queue woke it.
TEST(RunList, PostAndQueueWakeUpsKeepOneOrder) {
  asio::io_context io;
  Chan<int> q(0);
  std::vector<std::string> order;
  auto receiver = [](Chan<int> c, std::vector<std::string>* o) -> asio::awaitable<void> {
    std::optional<int> v = co_await c.Receive();
    o->push_back("received " + std::to_string(*v));
  };
  asio::co_spawn(io, receiver(q, &order), asio::detached);
  RunReady(io);
  ASSERT_TRUE(order.empty());
  asio::post(io, [&] {
    Post(io.get_executor(), [&] { order.push_back("post 1"); });
    ASSERT_TRUE(q.TrySend(7));
    Post(io.get_executor(), [&] { order.push_back("post 2"); });
  });
  RunReady(io);
  EXPECT_EQ(order, (std::vector<std::string>{"post 1", "received 7", "post 2"}));
}

// A wake-up never runs inside the task that wakes it: the waker goes on to its next step first.
TEST(RunList, AWakeUpRunsAfterTheWakerHasGoneOn) {
  asio::io_context io;
  std::vector<std::string> order;
  asio::post(io, [&] {
    Post(io.get_executor(), [&] { order.push_back("woken"); });
    order.push_back("waker goes on");
  });
  RunReady(io);
  EXPECT_EQ(order, (std::vector<std::string>{"waker goes on", "woken"}));
}

// Tasks on a strand are woken through the strand, which keeps them from running beside the
// strand's other handlers.
TEST(RunList, TasksOnAStrandAreWokenOnTheirStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Chan<int> q(0);
  bool onStrand = false;
  auto receiver = [](Chan<int> c, asio::strand<asio::io_context::executor_type> s,
                     bool* on) -> asio::awaitable<void> {
    co_await c.Receive();
    *on = s.running_in_this_thread();
  };
  asio::co_spawn(strand, receiver(q, strand, &onStrand), asio::detached);
  RunReady(io);
  asio::post(io, [&] { ASSERT_TRUE(q.TrySend(1)); });
  RunReady(io);
  EXPECT_TRUE(onStrand);
  Post(strand, [&] { onStrand = !strand.running_in_this_thread(); });
  RunReady(io);
  EXPECT_FALSE(onStrand);
}

// A wake-up that throws ends run() with the exception, as a handler does; the wake-ups after it in
// the same turn are not lost and run with the next run().
TEST(RunList, AThrowingWakeUpLeavesTheRestQueued) {
  asio::io_context io;
  std::vector<int> ran;
  asio::post(io, [&] {
    Post(io.get_executor(), [&] { ran.push_back(1); });
    Post(io.get_executor(), [] { throw std::runtime_error("boom"); });
    Post(io.get_executor(), [&] { ran.push_back(3); });
    Post(io.get_executor(), [&] { ran.push_back(4); });
  });
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_EQ(ran, std::vector<int>{1});
  io.restart();
  io.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}

// A stop ends the turn as it ends run(): what is woken after it waits for the next run().
TEST(RunList, AStopEndsTheTurn) {
  asio::io_context io;
  std::vector<int> ran;
  Post(io.get_executor(), [&] {
    ran.push_back(1);
    io.stop();
    Post(io.get_executor(), [&] { ran.push_back(2); });
  });
  io.run();
  EXPECT_EQ(ran, std::vector<int>{1});
  io.restart();
  io.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// Wake-ups that never ran are destroyed with their context, with what they hold.
TEST(RunList, PendingWakeUpsAreFreedWithTheirContext) {
  std::weak_ptr<int> held;
  {
    asio::io_context io;
    auto p = std::make_shared<int>(1);
    held = p;
    Post(io.get_executor(), [p = std::move(p)] {});
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
}

// A pending wake-up keeps run() from returning, and one from another thread runs on the thread that
// runs the context.
TEST(RunList, WakeUpsFromAnotherThreadRunOnTheContextsThread) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread::id ranOn;
  std::thread other([&] {
    Post(io.get_executor(), [&] {
      ranOn = std::this_thread::get_id();
      work.reset();
    });
  });
  io.run();
  other.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace vek
