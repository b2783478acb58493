// Bad input at the gateway's edges: malformed frames among good ones, the largest payloads, peers
// that leave at once or vanish mid-write, and many links at once. Each gets its clear outcome and
// nothing else is lost.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/vekmqtt/mosquitto.hpp"
#include "vek/codec.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Process;
using vektest::Rec;

// Puts a server-mode gateway between a real broker and raw bus peers, disturbs it, then checks
// that ordinary records still pass. The gateway is a separate process, so the tests learn its
// state from its log, from its open descriptors and from what reaches the broker or the peers. Log
// lines are tallied with count, and eventually polls until a tally or the descriptor number is
// right. A descriptor baseline has to be taken before the connections whose release it is meant to
// prove.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Asks f before looking at the clock, so f runs at least once even with a zero timeout, and once
// more after the last sleep. A call can therefore overrun the timeout by one sleep plus the time f
// takes.
template <class F>
bool eventually(F f, vektest::Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Repeats every 251 bytes, running through the values 0 to 250 once per period: index 1 gives 7,
// index 36 gives 252 % 251 = 1. Zero bytes recur, which the framing has to escape, and the odd
// period makes a lost or shifted block of a power-of-two size show up in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

TEST(BadInput, MalformedFramesAmongGoodOnesAreReportedAndDropped) {
  Broker broker;
  auto good = [](int i) {
    return vek::Frame(Rec("1", "text", fmt::format("g{}", i)), vek::LabelTable::Full());
  };
  std::vector<std::uint8_t> wrongCrc =
      vek::TEncode(Rec("1", "text", "bad crc"), vek::LabelTable::Full());
  // Changed after encoding but before the COBS step, so the framing stays valid and only the
  // checksum test can reject the packet. XOR with a non-zero value is sure to alter the byte.
  wrongCrc.back() ^= 0x5a;
  // In COBS the first byte counts the distance to the next zero: 05 promises four more bytes but
  // only 01 follows, so decoding fails. 04 01 02 03 decodes cleanly to 01 02 03 and is refused
  // only as a packet.
  const auto stream = cat({good(1),
                           {0x00},
                           {0x05, 0x01, 0x00},
                           good(2),
                           {0x04, 0x01, 0x02, 0x03, 0x00},
                           good(3),
                           cat({vek::CobsEncode(wrongCrc), {0x00}}),
                           good(4)});
  // Delivered in one write, byte by byte, and in odd chunks: the outcome is the same.
  for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}}) {
    // A new gateway for each chunk size, so the log searched below holds this round's reports
    // only.
    ServerGateway s(broker);
    Subscriber sub(broker, {"kivo/t/#"});
    BusPeer peer = BusPeer::Connect(s.tport);
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      std::size_t n = std::min(chunk, stream.size() - off);
      ASSERT_TRUE(peer.SendRaw(std::span(stream).subspan(off, n)));
    }
    // The fourth good record is last in the stream, so its arrival means the bad frames before it
    // have been read.
    ASSERT_TRUE(sub.WaitCount(4)) << s.gw.Stdout() << s.gw.Stderr();
    // Leaves time for a wrongly published fifth message to arrive before the exact count.
    std::this_thread::sleep_for(200ms);
    auto m = sub.Messages();
    ASSERT_EQ(m.size(), 4u) << "chunk " << chunk;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i].payload, fmt::format("g{}", i + 1));
    std::string out = s.gw.Stdout();
    EXPECT_NE(out.find("VEK-Read: Invalid cobs format! buf= 00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VEK-Read: Invalid cobs format! buf= 05 01 00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VEK-Read: Empty or wrong packet! buf= 04 01 02 03 00\n"),
              std::string::npos);
    EXPECT_NE(s.gw.Stderr().find("vek read crc error!"), std::string::npos) << s.gw.Stderr();
  }
}

TEST(BadInput, FrameWithoutEndIsBoundedAndTheLinkGoesOn) {
  Broker broker;
  ServerGateway s(broker);
  Subscriber sub(broker, {"kivo/t/#"});
  BusPeer peer = BusPeer::Connect(s.tport);
  // More than the 1,048,576-byte payload that the next test expects to pass, so the gateway's
  // frame limit has to lie between the two. No byte is zero, so nothing ends the frame until the
  // delimiter added below.
  std::vector<std::uint8_t> endless(1'300'000, 0x55);
  endless.push_back(0x00);
  ASSERT_TRUE(peer.SendRaw(endless));
  ASSERT_TRUE(peer.Send(Rec("2", "text", "after")));
  ASSERT_TRUE(sub.WaitCount(1));
  EXPECT_EQ(sub.Messages().at(0).payload, "after");
  EXPECT_TRUE(s.gw.WaitStdout("VEK-Read: Frame too long!"));
}

TEST(BadInput, OneMebibytePayloadBothWays) {
  Broker broker;
  ServerGateway s(broker);
  Subscriber sub(broker, {"kivo/t/#"});
  BusPeer peer = s.Connect();
  const std::string big = pattern(1 << 20);

  ASSERT_TRUE(Publish(broker, "kivo/r/raw/3.4", big));
  auto td = NextRecord(peer, 20s);
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Ch, "3.4");
  EXPECT_EQ(td->Typ, "raw");
  // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing a megabyte.
  EXPECT_TRUE(td->Payload.view() == big);

  ASSERT_TRUE(peer.Send(vek::Data{"5.6", "raw", vek::Bytes::Copy(big)}));
  ASSERT_TRUE(sub.WaitCount(1, 20s));
  Message m = sub.Messages().at(0);
  EXPECT_EQ(m.topic, "kivo/t/raw/5.6");
  EXPECT_EQ(m.payload.size(), big.size());
  EXPECT_TRUE(m.payload == big);
}

TEST(BadInput, PeersThatConnectAndCloseAtOnce) {
  Broker broker;
  ServerGateway s(broker);
  Subscriber sub(broker, {"kivo/t/#"});
  BusPeer stay = s.Connect();
  // Taken with the staying link already open, so its socket is part of the baseline.
  const std::size_t baseline = OpenFds(s.gw.pid());
  for (int i = 0; i < 20; ++i) BusPeer::Connect(s.tport).Close();
  ASSERT_TRUE(eventually([&] { return count(s.gw.Stdout(), ": Connection closed\n") == 20; }, 10s))
      << s.gw.Stdout();
  // The 20 short connections plus the one that stays.
  EXPECT_EQ(count(s.gw.Stdout(), ": Got incoming connection\n"), 21u);
  // Every socket and task of the ended connections is gone.
  EXPECT_TRUE(eventually([&] { return OpenFds(s.gw.pid()) == baseline; }, 5s))
      << OpenFds(s.gw.pid()) << " vs " << baseline;
  // The link that stayed works both ways.
  ASSERT_TRUE(Publish(broker, "kivo/r/text/7", "still here"));
  auto td = NextRecord(stay);
  ASSERT_TRUE(td);
  EXPECT_EQ(*td, Rec("7", "text", "still here"));
  ASSERT_TRUE(stay.Send(Rec("8", "text", "me too")));
  ASSERT_TRUE(sub.WaitCount(1));
  EXPECT_EQ(sub.Messages().at(0).topic, "kivo/t/text/8");
}

TEST(BadInput, FiveHundredConnectionsAtOnce) {
  constexpr int n = 500;
  Broker broker;
  ServerGateway s(broker);
  Subscriber sub(broker, {"kivo/t/#"});
  const std::size_t baseline = OpenFds(s.gw.pid());
  std::vector<BusPeer> peers;
  peers.reserve(n);
  for (int i = 0; i < n; ++i) peers.push_back(BusPeer::Connect(s.tport));
  // Gives each peer its own route: 0 becomes 0.0, 257 becomes 2.57, 499 becomes 4.99. The 500
  // distinct topics below then prove that no peer's record was lost or replaced by a duplicate.
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(
        peers[i].Send(Rec(std::to_string(i / 100) + "." + std::to_string(i % 100), "text", "x")));
  ASSERT_TRUE(sub.WaitCount(n, 60s)) << sub.Messages().size();
  std::set<std::string> topics;
  for (auto& m : sub.Messages()) topics.insert(m.topic);
  EXPECT_EQ(topics.size(), std::size_t{n});

  // A message goes only to links open when it arrives, so all 500 must be up before publishing.
  ASSERT_TRUE(
      eventually([&] { return count(s.gw.Stdout(), ": Got incoming connection\n") == n; }, 10s));
  ASSERT_TRUE(Publish(broker, "kivo/r/text/1.2.3", "to all"));
  for (int i = 0; i < n; ++i) {
    auto td = NextRecord(peers[i]);
    ASSERT_TRUE(td) << "peer " << i;
    EXPECT_EQ(*td, Rec("1.2.3", "text", "to all"));
  }
  for (auto& peer : peers) peer.Close();
  ASSERT_TRUE(eventually([&] { return count(s.gw.Stdout(), ": Connection closed\n") == n; }, 30s));
  EXPECT_TRUE(eventually([&] { return OpenFds(s.gw.pid()) == baseline; }, 10s))
      << OpenFds(s.gw.pid()) << " vs " << baseline;
  EXPECT_TRUE(s.gw.Running());
}

TEST(BadInput, PeerVanishingWhileItsWriteIsStuckEndsOnlyItsConnection) {
  Broker broker;
  ServerGateway s(broker);
  // A peer that reads nothing, with a small receive buffer, so the gateway's writes to it stall.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because the receive buffer shapes the window offered from the handshake
  // on.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.tport);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The link must be known to the gateway before publishing, or the messages would not be queued
  // for it.
  ASSERT_TRUE(s.gw.WaitStdout("Got incoming connection"));
  // Forty of these make 10 MiB, far more than the small receive buffer can take in.
  const std::string chunk = pattern(256 * 1024);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Publish(broker, "kivo/r/raw/1", chunk, 0));
  std::this_thread::sleep_for(300ms);
  // Leave with a reset while the gateway is still writing.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  ASSERT_TRUE(s.gw.WaitStdout(": Connection closed\n"));
  // Gives a delayed crash from the failed write time to show.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(s.gw.Running()) << s.gw.Stderr();

  // The others are served as before: the fan-out is not stuck on the vanished link.
  Subscriber sub(broker, {"kivo/t/#"});
  BusPeer next = s.Connect();
  ASSERT_TRUE(next.Send(Rec("2", "text", "alive")));
  ASSERT_TRUE(sub.WaitCount(1));
  EXPECT_TRUE(s.gw.Running());
}

}  // namespace
}  // namespace vekmqtt_test
