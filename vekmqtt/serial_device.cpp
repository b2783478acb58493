// Opens the serial device of device mode at the configured rate.
#include "vekmqtt/serial_device.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vekmqtt {

std::optional<speed_t> baudSpeed(std::int64_t baud) {
  static constexpr std::pair<std::int64_t, speed_t> rates[] = {
      {50, B50},       {75, B75},       {110, B110},     {134, B134},
      {150, B150},     {200, B200},     {300, B300},     {600, B600},
      {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
      {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (auto [rate, speed] : rates)
    if (rate == baud) return speed;
  return std::nullopt;
}

SerialOpen openSerial(const boost::asio::any_io_executor& ex, const std::string& dev,
                      std::int64_t baud) {
  std::optional<speed_t> speed = baudSpeed(baud);
  if (!speed) return {nullptr, fmt::format("{}: unsupported baud rate {}", dev, baud)};
  int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {nullptr, fmt::format("open {}: {}", dev, std::strerror(errno))};
  auto fail = [&](const char* what) {
    SerialOpen r{nullptr, fmt::format("{} {}: {}", what, dev, std::strerror(errno))};
    ::close(fd);
    return r;
  };
  if (!::isatty(fd)) {
    ::close(fd);
    return {nullptr, fmt::format("{}: not a terminal", dev)};
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("tcgetattr");
  tio.c_iflag = 0;                     // no translation, stripping or software flow control
  tio.c_oflag = 0;                     // no output processing
  tio.c_lflag = 0;                     // no echo, line editing or signal characters
  tio.c_cflag = CS8 | CREAD | CLOCAL;  // 8N1, receiver on, modem control lines ignored
  tio.c_cc[VMIN] = 1;                  // a read waits for at least one byte
  tio.c_cc[VTIME] = 0;                 // with no time-out
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
    return fail("cfsetspeed");
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");
  auto stream = std::make_shared<boost::asio::posix::stream_descriptor>(ex, fd);
  return {std::move(stream), {}};
}

}  // namespace vekmqtt
