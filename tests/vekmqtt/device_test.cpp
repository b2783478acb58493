// Device mode on a pseudo-terminal pair: the gateway opens the terminal side raw at the rate
// asked for; the test plays the device on the other side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/vekmqtt/mosquitto.hpp"
#include "vek/codec.hpp"

namespace vekmqtt_test {
namespace {

using vektest::Process;
using vektest::Rec;

// The device's end of a pseudo-terminal pair; the gateway opens the other end by name.
class Device {
 public:
  // Keeps only the master descriptor and the terminal's name; the slave end is closed here because
  // the gateway opens it itself by that name.
  Device() {
    int slave = -1;
    char name[256];
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    name_ = name;
    ::close(slave);
    // Only the gateway holds the terminal side: closing ours must hang it up.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  }
  ~Device() { Close(); }
  const std::string& name() const { return name_; }
  // May be called more than once: master_ becomes -1 after the first call, so the destructor does
  // not close again a descriptor that a test has already closed.
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // One write carries the whole frame; a short write counts as failure and the rest is not sent.
  bool Send(const vek::Data& td) {
    auto f = vek::Frame(td, vek::LabelTable::Full());
    return ::write(master_, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }
  // Returns the next frame that decodes. Frames end at a zero byte, and whatever follows that zero
  // stays in buf_ for the next call. Frames already buffered are handled before the deadline is
  // looked at, so even a spent timeout can return one. Frames that do not decode are dropped
  // without extending the deadline.
  std::optional<vek::Data> Receive(vektest::Millis timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto zero = std::find(buf_.begin(), buf_.end(), 0);
      if (zero != buf_.end()) {
        std::vector<std::uint8_t> frame(buf_.begin(), zero + 1);
        buf_.erase(buf_.begin(), zero + 1);
        auto packet = vek::CobsDecode(frame);
        if (!packet) continue;
        auto [td, err] = vek::TDecode(vek::Bytes::Copy(*packet), vek::LabelTable::Full());
        if (err.empty()) return td;
        continue;
      }
      auto left =
          std::chrono::duration_cast<vektest::Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{master_, POLLIN, 0};
      // A time-out or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t tmp[4096];
      ssize_t n = ::read(master_, tmp, sizeof tmp);
      // End of file or a read error ends the wait at once, before the timeout is up.
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

 private:
  int master_ = -1;
  std::string name_;
  std::vector<std::uint8_t> buf_;
};

Process startDevice(const Broker& b, const Device& d, const std::string& baud) {
  Process gw = StartGateway("device", b, {"--dev", d.name(), "--baud", baud});
  if (!gw.WaitStdout("Subscribe topic")) throw std::runtime_error(gw.Stdout() + gw.Stderr());
  return gw;
}

// Messages for the device arrive once the gateway has subscribed.
bool waitSubscribed(const Broker& b, Device& d) {
  // A QoS 0 probe sent before the subscription exists is lost, so it is repeated, up to 50 times
  // with 200 ms for each answer. Once one arrives, the inner loop reads until 300 ms pass in
  // silence, so that late probes are not taken for a test's own message.
  for (int i = 0; i < 50; ++i) {
    Publish(b, "kivo/t/text/127.127.127", "probe", 0);
    if (auto td = d.Receive(200ms); td && td->Ch == "127.127.127") {
      while (d.Receive(300ms)) {
      }
      return true;
    }
  }
  return false;
}

TEST(Device, RawTerminalAtTheRateAskedFor) {
  Broker broker;
  struct Case {
    std::string baud;
    speed_t speed;
  };
  const Case cases[] = {{"115200", B115200}, {"9600", B9600}, {"50", B50}};
  for (const Case& c : cases) {
    Device dev;
    Process gw = startDevice(broker, dev, c.baud);
    EXPECT_NE(
        gw.Stdout().find("vek on serial:" + dev.name() + ", baud: " + c.baud + " <-> MQTT broker"),
        std::string::npos)
        << gw.Stdout();
    // Terminal settings belong to the terminal and not to a descriptor, so this second open sees
    // what the gateway set. O_NOCTTY keeps it from becoming the test's controlling terminal.
    int fd = ::open(dev.name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    // The mask includes bits that must be off: parity, a second stop bit and hardware flow
    // control.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP | IGNCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(Device, BridgesBothWaysAndSaysGoodbyeOnASignal) {
  Broker broker;
  // The probes go out under kivo/t, outside this filter, so the first message counted is the
  // device's own.
  Subscriber sub(broker, {"kivo/r/#"});
  Device dev;
  Process gw = startDevice(broker, dev, "115200");
  ASSERT_TRUE(waitSubscribed(broker, dev));
  // Bytes that a terminal in cooked mode would change: CR, LF, ^C, ^S, DEL, zero.
  const std::string binary("\r\n\x03\x13\x7f\x00\x11", 7);
  // The payload's zero byte does not cut the frame short: COBS encoding leaves no zero inside a
  // frame except the one that ends it.
  ASSERT_TRUE(dev.Send(Rec("1.3.4", "text", binary)));
  ASSERT_TRUE(sub.WaitCount(1));
  EXPECT_EQ(sub.Messages().at(0).topic, "kivo/r/text/1.3.4");
  EXPECT_EQ(sub.Messages().at(0).payload, binary);

  ASSERT_TRUE(Publish(broker, "kivo/t/coap/2.1", binary));
  auto td = dev.Receive();
  ASSERT_TRUE(td);
  EXPECT_EQ(*td, Rec("2.1", "coap", binary));

  gw.Signal(SIGINT);
  EXPECT_EQ(gw.Wait(), 0);
  EXPECT_NE(gw.Stdout().find("Closing device\n"), std::string::npos) << gw.Stdout();
}

TEST(Device, DeviceGoneEndsWithStatusZero) {
  Broker broker;
  Device dev;
  Process gw = startDevice(broker, dev, "115200");
  // The gateway is known to be bridging before the device goes, so the exit status tells of a lost
  // device and not of a failed start.
  ASSERT_TRUE(waitSubscribed(broker, dev));
  dev.Close();
  EXPECT_EQ(gw.Wait(20s), 0) << gw.Stderr();
}

}  // namespace
}  // namespace vekmqtt_test
