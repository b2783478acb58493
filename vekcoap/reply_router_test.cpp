// Replies to CoAP clients when the socket's send buffer is full: none dropped, none reordered, and
// the io_context keeps running while the router waits for room.
#include "vekcoap/reply_router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "vek/capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// UDP over loopback never fills a send buffer: the loopback device gives the sender its share of
// each datagram back at once. A Unix datagram socket whose peer does not read does fill it, and
// the code that sends cannot tell: the socket sits in a udp::socket, and each reply's address is
// the peer's abstract Unix address written into the endpoint's bytes.
class FullSendBuffer : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial = 0;
    const std::string name = fmt::format("vekcoap-{}-{}", ::getpid(), ++serial);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: leading zero byte
    ASSERT_LE(offsetof(sockaddr_un, sun_path) + 1 + name.size(), to.capacity());
    std::memcpy(to.data(), &address, to.capacity());

    const int in = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(in, 0);
    ASSERT_EQ(::bind(in, to.data(), static_cast<socklen_t>(to.size())), 0) << strerror(errno);
    peer.assign(udp::v6(), in);
    const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    const int smallest = 1;  // the kernel raises it to its minimum
    ASSERT_EQ(::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    listener.assign(udp::v6(), out);
  }

  std::vector<vekcoap::Datagram> replies(int count) {
    std::vector<vekcoap::Datagram> out;
    for (int i = 0; i < count; ++i)
      out.push_back({to, vek::Bytes::Copy(fmt::format("reply {:04} {:x<200}", i, ""))});
    return out;
  }

  asio::io_context io;
  udp::endpoint to;
  udp::socket peer{io};      // never reads until the test says so
  udp::socket listener{io};  // the gateway's side
};

struct Progress {
  bool sent = false;
  int ticksWhileWaiting = 0;
  std::vector<std::string> received;
};

asio::awaitable<void> sendEvery(udp::socket& listener, std::span<const vekcoap::Datagram> out,
                                Progress& progress) {
  co_await vekcoap::sendAll(listener, out);
  progress.sent = true;
}

// Ticks while the sender waits, then reads everything the peer got, up to `expected` datagrams.
asio::awaitable<void> tickThenRead(udp::socket& peer, std::size_t expected, Progress& progress) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  for (int i = 0; i < 20 && !progress.sent; ++i) {
    tick.expires_after(2ms);
    co_await tick.async_wait(asio::use_awaitable);
    if (!progress.sent) ++progress.ticksWhileWaiting;
  }
  std::array<char, 512> buffer;
  while (progress.received.size() < expected) {
    auto [ec, size] =
        co_await peer.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    progress.received.emplace_back(buffer.data(), size);
  }
}

TEST_F(FullSendBuffer, RepliesWaitForRoomInOrderAndNoneIsDropped) {
  const auto all = replies(300);
  vek::FdCapture log(STDERR_FILENO);
  // Without waiting, only the first few fit.
  const auto left = vekcoap::sendDatagrams(listener, all);
  ASSERT_FALSE(left.empty());
  ASSERT_LT(left.size(), all.size());
  const std::size_t first = all.size() - left.size();

  Progress progress;
  asio::co_spawn(io, sendEvery(listener, left, progress), asio::detached);
  asio::co_spawn(io, tickThenRead(peer, all.size(), progress), asio::detached);
  io.run_for(10s);

  EXPECT_TRUE(progress.sent);
  EXPECT_EQ(progress.ticksWhileWaiting, 20);  // the wait left the io_context to other tasks
  ASSERT_EQ(progress.received.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(progress.received[i], all[i].bytes.view())
        << "reply " << i << ", " << first << " sent before the wait";
  EXPECT_EQ(log.Text(), "");
}

// A reply that cannot go for another reason than room is reported, and the others still go.
TEST_F(FullSendBuffer, AnUnreachableRequesterCostsOnlyItsOwnReply) {
  auto all = replies(3);
  udp::endpoint nowhere = to;
  reinterpret_cast<char*>(nowhere.data())[offsetof(sockaddr_un, sun_path) + 1] ^= 1;
  all[1].to = nowhere;
  vek::FdCapture log(STDERR_FILENO);
  EXPECT_TRUE(vekcoap::sendDatagrams(listener, all).empty());
  std::array<char, 512> buffer;
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    const ssize_t size = ::recv(peer.native_handle(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(size, 0);
    got.emplace_back(buffer.data(), static_cast<std::size_t>(size));
  }
  EXPECT_EQ(got, (std::vector<std::string>{std::string(all[0].bytes.view()),
                                           std::string(all[2].bytes.view())}));
  EXPECT_NE(log.Text().find("not sent: Connection refused"), std::string::npos) << log.Text();
}

}  // namespace
