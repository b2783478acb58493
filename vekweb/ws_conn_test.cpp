// Tests of one WebSocket connection after the handshake.
#include "vekweb/ws_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

namespace vekweb {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Conn = WsConn<tcp::socket>;

// A connection and its peer; the connection on its own ticker or on a shared one.
struct Pair {
  // The initializers run in the order the members are declared, so `own` exists before `ticker`
  // may bind to it. With `shared` given, the connection is watched by that ticker and `own` stays
  // without connections.
  explicit Pair(asio::io_context& io, Ticker* shared = nullptr)
      : own(io.get_executor()), ticker(shared ? *shared : own), client(io) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    // One thread can connect before it accepts: the listening socket's backlog completes the
    // connection, and accept() then picks it up.
    client.connect(acc.local_endpoint());
    conn = std::make_shared<Conn>(acc.accept(), ticker);
  }
  Ticker own;
  Ticker& ticker;
  tcp::socket client;
  // Last member, so this reference is dropped first, while the ticker and the io_context are still
  // there.
  std::shared_ptr<Conn> conn;
};

// The coroutine starts only when the io_context runs, so it takes the connection and strings by
// value. `done` is a reference and must outlive the run; the order of its names is the order in
// which the writes finished.
asio::awaitable<void> writeBatch(std::shared_ptr<Conn> c, std::string data,
                                 std::vector<std::string>& done, std::string name) {
  FrameBatch b;
  // `data` goes in as the prefix, which the batch copies, so nothing in the batch refers to the
  // caller's memory.
  b.AddMessage(true, data, {});
  auto ec = co_await c->Write(b);
  EXPECT_FALSE(ec) << name;
  EXPECT_TRUE(b.Empty());
  done.push_back(name);
}

asio::awaitable<void> writeBytes(std::shared_ptr<Conn> c, std::string data,
                                 std::vector<std::string>& done, std::string name) {
  auto ec = co_await c->WriteBytes(std::move(data));
  EXPECT_FALSE(ec) << name;
  done.push_back(name);
}

// async_read finishes only when all `n` bytes are there. If the stream ends earlier it throws, and
// `detached` drops the exception, so the callers' checks on the bytes have to notice it.
asio::awaitable<void> readN(tcp::socket& s, std::size_t n, std::string& out) {
  out.resize(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
}

TEST(WsConn, WritesWholeRequestsInArrivalOrder) {
  asio::io_context io;
  Pair p(io);
  // Large enough to keep the first write busy while the two small ones arrive behind it.
  const std::string big(4 * 1024 * 1024, 'A');
  std::vector<std::string> done;
  std::string got;
  asio::co_spawn(io, writeBatch(p.conn, big, done, "big"), asio::detached);
  asio::co_spawn(io, writeBytes(p.conn, "pong", done, "bytes"), asio::detached);
  asio::co_spawn(io, writeBatch(p.conn, "last", done, "last"), asio::detached);
  FrameBatch framing;
  framing.AddMessage(true, big, {});
  // 4 MiB in fragments of 2048 bytes are 2048 frames with 4 header bytes each, so this is 8192.
  const std::size_t header = framing.Bytes() - big.size();  // the message is fragmented
  // WriteBytes sends "pong" without a frame, 4 bytes; "last" is a frame of 2 header bytes and 4
  // payload bytes.
  asio::co_spawn(io, readN(p.client, framing.Bytes() + 4 + 6, got), asio::detached);
  io.run_for(10s);
  EXPECT_EQ(done, (std::vector<std::string>{"big", "bytes", "last"}));
  ASSERT_GT(header, 0u);
  EXPECT_EQ(got.substr(got.size() - 10), "pong\x82\x04last");
}

asio::awaitable<void> readUntilError(tcp::socket& s, bool& ended) {
  char c;
  // as_tuple hands the error back as a value instead of throwing it. An orderly end of the stream
  // counts as an error here too, while a byte received leaves `ended` false.
  auto [ec, n] =
      co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  ended = ec.failed();
}

asio::awaitable<void> readOne(std::shared_ptr<Conn> c, WsParser& parser, error_code& ec) {
  // ReadSome completes with nothing but an error code, so the tuple has one element; the bytes
  // themselves go into `parser`.
  std::tie(ec) = co_await c->ReadSome(parser, asio::as_tuple(asio::use_awaitable));
}

TEST(WsConn, ReadsGoToTheParser) {
  asio::io_context io;
  Pair p(io);
  // The length is passed because the literal holds NUL bytes, at which the plain constructor would
  // stop.
  const std::string frame("\x81\x82\x00\x00\x00\x00hi", 8);
  asio::write(p.client, asio::buffer(frame));
  WsParser parser(1024);
  // Starts as an error, so the check below also proves that the read has completed.
  error_code ec = asio::error::would_block;
  asio::co_spawn(io, readOne(p.conn, parser, ec), asio::detached);
  io.run_for(1s);
  EXPECT_FALSE(ec);
  EXPECT_EQ(parser.Next().data, "hi");
  // The peer's end reaches the reader as an error.
  p.client.close();
  // An io_context that ran out of work stays stopped, and the next run would return at once
  // without this.
  io.restart();
  asio::co_spawn(io, readOne(p.conn, parser, ec), asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(ec.failed());
}

TEST(WsConn, TickerPingsAndEnforcesDeadlines) {
  asio::io_context io;
  Pair p(io);
  // Check takes the time as an argument, so the test moves through minutes by adding to this one
  // value instead of waiting.
  const auto now = Clock::now();
  // Not due yet: nothing happens.
  p.ticker.Check(now, 54s);
  EXPECT_FALSE(p.conn->Closed());
  // Due: a ping with an empty body goes out, and the next one is a period later.
  p.ticker.Check(now + 55s, 54s);
  std::string ping;
  asio::co_spawn(io, readN(p.client, 2, ping), asio::detached);
  io.run_for(1s);
  EXPECT_EQ(ping, std::string("\x89\x00", 2));
  // The period counts from the time of the check, not from when the ping fell due: 55 + 54 = 109 s
  // after `now`. The checks at 59 s and 60 s below therefore send no second ping.
  EXPECT_EQ(p.conn->nextPing, now + 55s + 54s);

  // Past the read deadline (moved by pongs): the connection closes and the peer sees it.
  p.conn->readDeadline = now + 60s;
  // One second early leaves the connection open; the check at exactly 60 s closes it, so the
  // deadline itself already counts as passed.
  p.ticker.Check(now + 59s, 54s);
  EXPECT_FALSE(p.conn->Closed());
  p.ticker.Check(now + 60s, 54s);
  EXPECT_TRUE(p.conn->Closed());
  bool ended = false;
  io.restart();
  asio::co_spawn(io, readUntilError(p.client, ended), asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(ended);

  // No write after close.
  error_code ec;
  std::string late = "x";
  // `ec` starts as success, so only an error handed to this handler can make the check below pass.
  asio::co_spawn(io, p.conn->WriteBytes(late), [&](std::exception_ptr, error_code e) { ec = e; });
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(ec.failed());
  p.conn->Close();  // twice: nothing happens
}

TEST(WsConn, AWriteThePeerDoesNotTakeMeetsItsDeadline) {
  asio::io_context io;
  Pair p(io);
  // A small receive buffer at a peer that never reads, against 32 MiB to send, keeps the write
  // from finishing.
  const int small = 4096;
  ::setsockopt(p.client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(p.conn->WriteDeadline(), Clock::time_point::max()) << "no write, no deadline";
  error_code ec;
  std::string huge(32 * 1024 * 1024, 'z');
  asio::co_spawn(io, p.conn->WriteBytes(huge), [&](std::exception_ptr, error_code e) { ec = e; });
  io.run_for(200ms);
  const auto deadline = p.conn->WriteDeadline();
  ASSERT_NE(deadline, Clock::time_point::max()) << "the write is stuck";
  // The deadline was set when the write began or moved on, which is before this line, so now plus
  // the full wait is an upper bound.
  EXPECT_LE(deadline, Clock::now() + p.ticker.Times().writeWait);
  EXPECT_EQ(p.ticker.SlowWriters(), 0u);
  // Passing the deadline as the current time replaces the wait for it.
  p.ticker.Check(deadline, 54s);
  EXPECT_TRUE(p.conn->Closed());
  EXPECT_EQ(p.ticker.SlowWriters(), 1u);
  // No restart is needed: the pending write is still work, so the run above ended by its time
  // limit. This one lets the write finish with its error.
  io.run_for(200ms);
  EXPECT_TRUE(ec.failed());
}

TEST(WsConn, EveryLiveConnectionIsWatched) {
  asio::io_context io;
  Ticker ticker(io.get_executor());
  {
    // Both connections register with the shared ticker. Each Pair holds the only reference to its
    // connection, so leaving the scope destroys both and must take them off the ticker.
    Pair a(io, &ticker), b(io, &ticker);
    EXPECT_EQ(ticker.Size(), 2u);
  }
  EXPECT_EQ(ticker.Size(), 0u);
}

TEST(WsConn, AGatheredWriteLargerThanTheSocketTakesGoesOnInOrder) {
  // The part the socket takes at once is written at once; the rest waits, and the writes queued
  // behind it follow.
  asio::io_context io;
  Pair p(io);
  std::string a(3 * 1024 * 1024, 'a'), b(1024 * 1024, 'b');
  // Marks the start of each 4096-byte block with the next letter, 'A' at 0, 'B' at 4096, so a
  // block that is lost, repeated or out of place shows up in the comparison.
  for (std::size_t i = 0; i < a.size(); i += 4096) a[i] = static_cast<char>('A' + (i / 4096) % 26);
  // The list only points into `a` and `b`, which must stay unchanged until the write is done.
  std::vector<asio::const_buffer> bufs{asio::buffer(a), asio::buffer(b)};
  std::vector<std::string> done;
  error_code ec1 = asio::error::fault;
  asio::co_spawn(io, p.conn->Write(bufs), [&](std::exception_ptr, error_code e) {
    ec1 = e;
    done.push_back("gathered");
  });
  asio::co_spawn(io, writeBytes(p.conn, "tail", done, "tail"), asio::detached);
  // Nobody reads yet, so the socket fills and the gathered write has to stop partway, with "tail"
  // queued behind it.
  io.run_for(50ms);
  std::string got;
  io.restart();
  asio::co_spawn(io, readN(p.client, a.size() + b.size() + 4, got), asio::detached);
  io.run_for(5s);
  EXPECT_FALSE(ec1);
  EXPECT_EQ(done, (std::vector<std::string>{"gathered", "tail"}));
  // A plain comparison, so a failure does not print megabytes of data.
  EXPECT_TRUE(got == a + b + "tail") << "bytes in order, none lost or repeated";
}

}  // namespace
}  // namespace vekweb
