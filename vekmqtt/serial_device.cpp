#include "vekmqtt/serial_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vekmqtt {

std::optional<speed_t> baudSpeed(std::int64_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return std::nullopt;
  }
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
  tio.c_iflag = 0;                         // no translation, stripping or software flow control
  tio.c_oflag = 0;                         // no output processing
  tio.c_lflag = 0;                         // no echo, line editing or signal characters
  tio.c_cflag = CS8 | CREAD | CLOCAL;      // 8N1, receiver on, modem control lines ignored
  tio.c_cc[VMIN] = 1;                      // a read waits for at least one byte
  tio.c_cc[VTIME] = 0;                     // with no time-out
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return fail("cfsetspeed");
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");
  auto stream = std::make_shared<boost::asio::posix::stream_descriptor>(ex, fd);
  return {std::move(stream), {}};
}

}  // namespace vekmqtt
