// The gateway's shared state: requester table, Message IDs, the bounded way onto the bus, and
// the router's hand-over to waiting HTTP requests.
#include "vekcoap/gateway.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "vek/bus_open.hpp"
#include "vek/capture.hpp"
#include "vek/log.hpp"
#include "vek/memstream.hpp"
#include "vekcoap/bus_link.hpp"
#include "vekcoap/reply_router.hpp"
#include "vekcoap/requesters.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using vekcoap::Clock;

ip::udp::endpoint ep(const char* addr, unsigned short port) {
  return {ip::make_address(addr), port};
}

TEST(Requesters, LatestRequesterOfARouteWins) {
  vekcoap::Requesters t;
  EXPECT_FALSE(t.Get("1.3.4"));  // no entry: HTTP mark
  t.SetUdp("1.3.4", ep("127.0.0.1", 1000));
  t.SetUdp("1.3.4", ep("::1", 2000));
  t.SetUdp("0", ep("127.0.0.1", 3000));
  EXPECT_EQ(t.Get("1.3.4"), ep("::1", 2000));
  EXPECT_EQ(t.Get("0"), ep("127.0.0.1", 3000));
  EXPECT_FALSE(t.Get("1.3"));  // routes are compared as text
  EXPECT_FALSE(t.Get("1.3.4 "));
  t.SetHttp("1.3.4");
  EXPECT_FALSE(t.Get("1.3.4"));
  t.SetHttp("9");  // marking a route without entry changes nothing
  // SetHttp took the entry of 1.3.4 out instead of marking it, so only the route 0 is left.
  EXPECT_EQ(t.Size(), 1u);
  t.SetUdp("1.3.4", ep("127.0.0.1", 4000));
  EXPECT_EQ(t.Get("1.3.4"), ep("127.0.0.1", 4000));
}

TEST(Requesters, BoundedByForgettingTheLongestUnusedRoute) {
  vekcoap::Requesters t(3);
  t.SetUdp("1", ep("127.0.0.1", 1));
  t.SetUdp("2", ep("127.0.0.1", 2));
  t.SetUdp("3", ep("127.0.0.1", 3));
  t.SetUdp("1", ep("127.0.0.1", 11));  // 1 is now the latest
  t.SetUdp("4", ep("127.0.0.1", 4));   // forgets 2
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_FALSE(t.Get("2"));
  EXPECT_EQ(t.Get("1"), ep("127.0.0.1", 11));
  EXPECT_EQ(t.Get("3"), ep("127.0.0.1", 3));
  EXPECT_EQ(t.Get("4"), ep("127.0.0.1", 4));
  t.SetHttp("3");
  t.SetUdp("5", ep("127.0.0.1", 5));  // room again: nothing forgotten
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_TRUE(t.Get("1") && t.Get("4") && t.Get("5"));
  for (int i = 0; i < 10000; ++i) t.SetUdp(std::to_string(100 + i), ep("127.0.0.1", 9));
  EXPECT_EQ(t.Size(), 3u);
}

TEST(MessageIds, RunFromOneTo999AndWrap) {
  asio::io_context io;
  vekcoap::Gateway gateway(io.get_executor(), {});
  // nID starts at 0 and is raised before it is returned, so the first ID is 1; after 999 the next
  // step reaches maxID and goes back to 1.
  for (int i = 1; i <= 999; ++i) ASSERT_EQ(gateway.nextID(), i);
  EXPECT_EQ(gateway.nextID(), 1);
  EXPECT_EQ(gateway.nextID(), 2);
  for (int i = 0; i < 5000; ++i) {
    auto id = gateway.nextID();
    ASSERT_GE(id, 1);
    ASSERT_LT(id, vekcoap::maxID);
  }
}

vek::Data rec(std::string ch) {
  return vek::Data{std::move(ch), "coap", vek::Bytes::Copy("x")};
}

struct PutResult {
  bool ok = false;
  Clock::duration took{};
};

// Runs one Put and reports through out, which is filled only once Put has ended. The coroutine
// keeps link and out as references, so both must outlive the run of the io_context; td is its own
// copy. The clock starts when the coroutine first runs, not when it is created.
asio::awaitable<void> put(vekcoap::BusLink& link, vek::Data td, Clock::duration wait,
                          PutResult& out) {
  const auto start = Clock::now();
  const auto deadline = start + wait;
  const bool ok = co_await link.Put(std::move(td), deadline);
  out.ok = ok;
  out.took = Clock::now() - start;
}

asio::awaitable<void> setUpAfter(vekcoap::BusLink& link, vek::Chan<vek::Data> q,
                                 Clock::duration after) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  co_await t.async_wait(asio::use_awaitable);
  link.SetUp(q);
}

TEST(BusLink, RequestsBeforeTheLinkWaitForItUntilTheirDeadline) {
  asio::io_context io;
  vekcoap::BusLink link;
  vek::Chan<vek::Data> q(10);
  PutResult early, late;
  // The link comes up after 200 ms. The first request may wait 2 s and gets through then; the
  // second gives up after 20 ms, and its record must not reach the queue later, hence the size of
  // 1 below.
  asio::co_spawn(io, put(link, rec("1"), 2s, early), asio::detached);
  asio::co_spawn(io, put(link, rec("2"), 20ms, late), asio::detached);
  asio::co_spawn(io, setUpAfter(link, q, 200ms), asio::detached);
  io.run();
  EXPECT_TRUE(early.ok);
  EXPECT_GE(early.took, 200ms);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.TryReceive()->Ch, "1");
  EXPECT_TRUE(link.Up());
}

// Empties the queue in one go when the timer fires. The loop does not suspend, so the record of a
// sender still waiting for room can only be among those taken if receiving lets it into the queue
// at once.
asio::awaitable<void> takeAfter(vek::Chan<vek::Data> q, Clock::duration after,
                                std::vector<std::string>& got) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  co_await t.async_wait(asio::use_awaitable);
  while (auto td = q.TryReceive()) got.push_back(td->Ch);
}

TEST(BusLink, AFullLinkHoldsRequestsOnlyUntilTheirDeadline) {
  asio::io_context io;
  vekcoap::BusLink link;
  vek::Chan<vek::Data> q(2);
  link.SetUp(q);
  PutResult a, b, c, d;
  // The two places go to a and b. At 300 ms takeAfter makes room, in time for c with its 2 s,
  // while d has given up at 30 ms.
  asio::co_spawn(io, put(link, rec("a"), 1s, a), asio::detached);
  asio::co_spawn(io, put(link, rec("b"), 1s, b), asio::detached);
  asio::co_spawn(io, put(link, rec("c"), 2s, c), asio::detached);    // waits for room
  asio::co_spawn(io, put(link, rec("d"), 30ms, d), asio::detached);  // gives up
  std::vector<std::string> got;
  asio::co_spawn(io, takeAfter(q, 300ms, got), asio::detached);
  io.run();
  EXPECT_TRUE(a.ok && b.ok && c.ok);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(link.Waiting(), 0);
}

TEST(BusLink, RefusesAtOnceBeyondItsWaitingBound) {
  asio::io_context io;
  vekcoap::BusLink link(3);
  std::vector<PutResult> r(5);
  std::vector<int> done(5, 0);
  // No queue is set up in this test, so an accepted request waits out its 100 ms. Three of the
  // five may wait; the other two must end at once, which done records when the coroutine
  // completes.
  for (std::size_t i = 0; i < r.size(); ++i)
    asio::co_spawn(io, put(link, rec("r"), 100ms, r[i]),
                   [&done, i](std::exception_ptr) { done[i] = 1; });
  io.poll();  // every request has started; none has reached its deadline
  EXPECT_EQ(link.Waiting(), 3);
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 2);
  // poll left the waits pending, so the context has not stopped and run can go on without a
  // restart.
  io.run();
  for (auto& x : r) EXPECT_FALSE(x.ok);
  EXPECT_EQ(link.Waiting(), 0);
}

// The router side of the HTTP hand-over: a waiting request takes its reply; a reply nobody waits
// for is dropped with a log line and never blocks the router.
std::vector<std::uint8_t> reply(std::uint16_t id, std::string payload) {
  coap::Message m;
  m.type = coap::NonConfirmable;
  m.code = coap::Content;
  m.messageID = id;
  m.payload = std::move(payload);
  return *coap::Encode(m);
}

// Index 1 of the result is the first channel passed to Select. After 2 s without a reply got stays
// empty.
asio::awaitable<void> waitReply(vek::Chan<vek::Bytes> q, std::optional<std::string>& got) {
  auto r = co_await vek::Select(2s, q);
  if (auto* b = std::get_if<1>(&r)) got = std::string(b->view());
}

// A hand-over queue holds nothing for later, so the 20 ms let both waiting requests reach their
// Select before the first reply is routed. gateway is a reference and must outlive the coroutine;
// the records are its own copy.
asio::awaitable<void> routeLater(vekcoap::Gateway& gateway, std::vector<vek::Data> records) {
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  co_await t.async_wait(asio::use_awaitable);
  for (const auto& td : records) vekcoap::routeRecord(gateway, td);
}

TEST(ReplyRouter, HandsRepliesToWaitingHttpRequestsAndDropsTheRest) {
  asio::io_context io;
  vekcoap::Gateway gateway(io.get_executor(), {});
  std::optional<std::string> got7, got8;
  asio::co_spawn(io, waitReply(gateway.coapCh[7], got7), asio::detached);
  asio::co_spawn(io, waitReply(gateway.coapCh[8], got8), asio::detached);
  auto r7 = reply(7, "seven");
  auto r9 = reply(9, "nobody");
  // Larger than any index of coapCh, which has maxID = 1000 entries, so the router has to test the
  // ID before it uses it as an index.
  auto r1234 = reply(1234, "beyond");
  auto r8 = reply(8, "eight");
  // The replies for 7 and 8 come after four records that cannot be handed over, which shows that
  // the router goes on past each of them.
  std::vector<vek::Data> records = {
      {"1.3.4", "text", vek::Bytes::Copy("not coap")},
      {"1.3.4", "coap", vek::Bytes::Copy(std::span(r9))},
      {"1.3.4", "coap", vek::Bytes::Copy(std::span(r1234))},
      {"1.3.4", "coap", vek::Bytes::Copy("\x40\x01")},
      {"1.3.4", "coap", vek::Bytes::Copy(std::span(r7))},
      {"2", "coap", vek::Bytes::Copy(std::span(r8))},
  };
  vek::FdCapture log(2);
  asio::co_spawn(io, routeLater(gateway, records), asio::detached);
  io.run();
  std::string text = log.Text();
  // The reply's bytes exactly as they came from the bus.
  EXPECT_EQ(got7, std::string(r7.begin(), r7.end()));
  EXPECT_EQ(got8, std::string(r8.begin(), r8.end()));
  EXPECT_NE(text.find("no request waits for it: Ch: 1.3.4, MessageID=9"), std::string::npos)
      << text;
  EXPECT_NE(text.find("no request waits for it: Ch: 1.3.4, MessageID=1234"), std::string::npos);
  EXPECT_NE(text.find("Error parsing message shorter than its 4-byte header"), std::string::npos);
  EXPECT_EQ(text.find("not coap"), std::string::npos);
}

}  // namespace

namespace {

asio::awaitable<void> consume(vek::Chan<vek::Data> q, int n, int& got) {
  auto ex = co_await asio::this_coro::executor;
  while (got < n) {
    if (!co_await q.Receive()) co_return;
    ++got;
    // Posting after a record lets the senders run before the next one is taken, so the queue
    // refills while it drains.
    co_await asio::post(ex, asio::use_awaitable);  // a write in between
  }
}

asio::awaitable<void> burst(vekcoap::BusLink& link, int n, int& ok) {
  for (int i = 0; i < n; ++i) {
    vek::Data td = rec(std::to_string(i));
    // A refused TryPut has to leave td whole, because the same record is then moved into put with
    // a 2 s deadline.
    if (link.TryPut(td)) {
      ++ok;
      continue;
    }
    PutResult r;
    co_await put(link, std::move(td), 2s, r);
    if (r.ok) ++ok;
  }
}

TEST(BusLink, ManyRequestsThroughAFullLinkAllArrive) {
  asio::io_context io;
  vekcoap::BusLink link;
  vek::Chan<vek::Data> q(10);
  link.SetUp(q);
  int got = 0, ok1 = 0, ok2 = 0;
  asio::co_spawn(io, consume(q, 200, got), asio::detached);
  asio::co_spawn(io, burst(link, 100, ok1), asio::detached);
  asio::co_spawn(io, burst(link, 100, ok2), asio::detached);
  // consume would wait for ever if a record were lost; the time limit turns that into a failed
  // count.
  io.run_for(5s);
  EXPECT_EQ(ok1 + ok2, 200);
  EXPECT_EQ(got, 200);
}

// How the bus link ended decides the line on the process log; the gateway stops either way.
TEST(ReplyRouter, EndOfTheLinkLine) {
  namespace error = asio::error;
  struct Case {
    vek::LinkEnded end;
    std::string log;
  } cases[] = {
      {{vek::LinkEnd::PeerClosed, error::eof}, "TCP VEK connection to h:1 lost\n"},
      {{vek::LinkEnd::ReadError, error::connection_reset}, "TCP VEK connection to h:1 lost\n"},
      {{vek::LinkEnd::WriteError, error::broken_pipe}, "Broken pipe\n"},
  };
  for (const auto& c : cases) {
    vek::FdCapture log(STDERR_FILENO);
    // The return value is the exit status, 1 for each kind of end. A write error is logged with
    // its own text, while the other two lines name the address.
    EXPECT_EQ(vekcoap::linkEnded(c.end, "h:1"), 1);
    EXPECT_EQ(vek::StripStamps(log.Text()), c.log);
  }
}

// A failed write to the link ends the gateway with status 1 and the write error's text.
void failingWrite() {
  asio::io_context io;
  auto s = std::make_shared<vek::MemStream>(io.get_executor());
  // No write may succeed, so the record sent below already meets the error.
  s->FailWritesAfter(0, asio::error::connection_reset);
  vek::Link link(s, vek::LabelTable::Compact());
  asio::co_spawn(
      io,
      vek::WatchLink(link,
                     [](const vek::LinkEnded& e) { vek::Exit(vekcoap::linkEnded(e, "h:1")); }),
      asio::detached);
  link.Out().TrySend(rec("1"));
  // If Exit is not reached, the function returns after at most 5 s and EXPECT_EXIT fails.
  io.run_for(5s);
}

TEST(ReplyRouterDeath, FailedWriteEndsWithStatusOne) {
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failingWrite(), testing::ExitedWithCode(1),
              "[0-9/]+ [0-9:]+ Connection reset by peer\n");
}

}  // namespace
