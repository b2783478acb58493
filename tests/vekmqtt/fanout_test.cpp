// One large message from the broker to many bus links: every link gets the exact frame, and the
// gateway holds the message once for all of them, not once per link.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/vekmqtt/peers.hpp"
#include "vek/codec.hpp"

namespace vekmqtt_test {
namespace {

using vektest::BusPeer;
using vektest::Rec;

// The process's peak resident memory in KiB, from /proc.
std::size_t peakRssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// A sanitizer's own memory grows with the program's: there the bound holds for the growth.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(FanOut, OneMebibyteMessageToAHundredLinks) {
  constexpr std::size_t links = 100;
  Broker broker;
  ServerGateway s(broker);
  std::vector<BusPeer> peers;
  for (std::size_t i = 0; i < links; ++i) peers.push_back(BusPeer::Connect(s.tport));
  ASSERT_TRUE(
      Eventually([&] { return count(s.gw.Stdout(), "Got incoming connection") == links; }, 10s))
      << s.gw.Stdout();

  // Every link is in the gateway's table once a probe reaches it.
  std::vector<bool> ready(links, false);
  std::size_t readyCount = 0;
  for (int round = 0; round < 20 && readyCount < links; ++round) {
    ASSERT_TRUE(Publish(broker, "kivo/r/text/9", "probe", 0));
    for (std::size_t i = 0; i < links; ++i) {
      while (!ready[i]) {
        auto td = peers[i].Receive(100ms);
        if (!td) break;
        if (td->Ch == "9" && td->Payload.view() == "probe") {
          ready[i] = true;
          ++readyCount;
        }
      }
    }
  }
  ASSERT_EQ(readyCount, links);
  const std::size_t before = peakRssKiB(s.gw.pid());

  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  ASSERT_TRUE(Publish(broker, "kivo/r/raw/3.4", big, 1));
  const std::vector<std::uint8_t> expected =
      vek::Frame(Rec("3.4", "raw", big), vek::LabelTable::Full());
  for (std::size_t i = 0; i < links; ++i) {
    SCOPED_TRACE(fmt::format("link {}", i));
    std::optional<std::vector<std::uint8_t>> frame;
    do frame = peers[i].ReceiveFrame(30s);
    while (frame && frame->size() < 100);  // late probes
    ASSERT_TRUE(frame) << s.gw.Stderr();
    ASSERT_EQ(frame->size(), expected.size());
    ASSERT_TRUE(*frame == expected);
  }
  const std::size_t peak = peakRssKiB(s.gw.pid());
  RecordProperty("peak_rss_kib_before", static_cast<int>(before));
  RecordProperty("peak_rss_kib", static_cast<int>(peak));
  EXPECT_LT(sanitized ? peak - before : peak, 64u * 1024)
      << "peak resident memory " << peak << " KiB (before: " << before << " KiB)";
}

}  // namespace
}  // namespace vekmqtt_test
