// Serial rates and the outcomes of opening a device.
#include "vekmqtt/serial_device.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

namespace vekmqtt {
namespace {

TEST(BaudSpeed, StandardRatesOnly) {
  const std::pair<std::int64_t, speed_t> accepted[] = {
      {50, B50},       {75, B75},       {110, B110},     {134, B134},
      {150, B150},     {200, B200},     {300, B300},     {600, B600},
      {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
      {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (auto [baud, speed] : accepted) EXPECT_EQ(baudSpeed(baud), speed) << baud;
  for (std::int64_t baud :
       std::initializer_list<std::int64_t>{0, -1, 49, 1000, 14400, 230400, 4294967346})
    EXPECT_EQ(baudSpeed(baud), std::nullopt) << baud;
}

TEST(OpenSerial, Outcomes) {
  boost::asio::io_context io;
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  char file[] = "/tmp/vekmqtt-serial-XXXXXX";
  int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);

  SerialOpen ok = openSerial(io.get_executor(), name, 9600);
  EXPECT_TRUE(ok.stream) << ok.error;
  EXPECT_EQ(ok.error, "");

  struct Case {
    std::string dev;
    std::int64_t baud;
    std::string error;
  };
  const Case refused[] = {
      {name, 12345, std::string(name) + ": unsupported baud rate 12345"},
      {"/nonexistent/tty", 9600, "open /nonexistent/tty: No such file or directory"},
      {file, 9600, std::string(file) + ": not a terminal"},
  };
  for (const Case& c : refused) {
    SerialOpen r = openSerial(io.get_executor(), c.dev, c.baud);
    EXPECT_FALSE(r.stream) << c.dev;
    EXPECT_EQ(r.error, c.error);
  }
  std::remove(file);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace vekmqtt
