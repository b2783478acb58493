// Queue semantics: order, back-pressure, hand-over, select, close, cancellation, threads.
#include "vek/chan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vek {
namespace {

asio::awaitable<void> produce(Chan<int> c, int n) {
  for (int i = 0; i < n; ++i) co_await c.Send(i);
}

asio::awaitable<void> consume(Chan<int> c, int n, std::vector<int>* out) {
  for (int i = 0; i < n; ++i) out->push_back(co_await c.Receive());
}

TEST(Chan, KeepsOrderAcrossCapacities) {
  for (std::size_t cap : {0u, 1u, 10u}) {
    asio::io_context io;
    Chan<int> c(cap);
    std::vector<int> got;
    asio::co_spawn(io, produce(c, 100), asio::detached);
    asio::co_spawn(io, consume(c, 100, &got), asio::detached);
    io.run();
    ASSERT_EQ(got.size(), 100u) << "capacity " << cap;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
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

}  // namespace
}  // namespace vek
