#include "vekweb/ws_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <gtest/gtest.h>

namespace vekweb {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

tcp::socket acceptOne(asio::io_context& io, tcp::socket& client) {
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  client.connect(acc.local_endpoint());
  return acc.accept();
}

struct Pair {
  explicit Pair(asio::io_context& io) : client(io), server(acceptOne(io, client)) {}
  tcp::socket client;
  beast::tcp_stream server;
};

asio::awaitable<void> writeOne(SerialWriter<beast::tcp_stream>& w, const std::string& data,
                               std::vector<std::string>& done, std::string name) {
  auto [ec, n] = co_await w.async_write_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, data.size()) << "a write request is done whole";
  done.push_back(name);
}

asio::awaitable<void> readAll(tcp::socket& s, std::size_t n, std::string& out) {
  out.resize(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
}

TEST(SerialWriter, WritesWholeRequestsInArrivalOrder) {
  asio::io_context io;
  Pair p(io);
  SerialWriter<beast::tcp_stream> w(std::move(p.server));
  const std::string big(4 * 1024 * 1024, 'A'), small = "BBBB", last(100000, 'C');
  std::vector<std::string> done;
  std::string got;
  asio::co_spawn(io, writeOne(w, big, done, "big"), asio::detached);
  asio::co_spawn(io, writeOne(w, small, done, "small"), asio::detached);
  asio::co_spawn(io, writeOne(w, last, done, "last"), asio::detached);
  asio::co_spawn(io, readAll(p.client, big.size() + small.size() + last.size(), got), asio::detached);
  io.run_for(10s);
  EXPECT_EQ(done, (std::vector<std::string>{"big", "small", "last"}));
  EXPECT_TRUE(got == big + small + last);
}

asio::awaitable<void> readUntilError(tcp::socket& s, bool& ended) {
  char c;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  ended = ec.failed();
}

TEST(WsConn, DeadlinesCloseTheConnection) {
  asio::io_context io;
  Pair p(io);
  auto conn = std::make_shared<WsConn<beast::tcp_stream>>(std::move(p.server));
  bool ended = false;
  asio::co_spawn(io, readUntilError(p.client, ended), asio::detached);
  const auto now = std::chrono::steady_clock::now();
  conn->SetReadDeadline(now + 200ms);
  conn->SetReadDeadline(now + 60s);  // a pong moved it
  io.run_for(500ms);
  EXPECT_FALSE(conn->Closed());
  EXPECT_FALSE(ended);
  conn->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
  io.run_for(1s);
  EXPECT_TRUE(conn->Closed());
  EXPECT_TRUE(ended) << "the peer sees the connection end";
  FrameBatch b;
  b.AddControl(opPing);
  error_code ec;
  asio::co_spawn(io, conn->Write(b), [&](std::exception_ptr, error_code e) { ec = e; });
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(ec.failed()) << "no write after close";
  conn->Close();  // twice: nothing happens
}

}  // namespace
}  // namespace vekweb
