// The texts of the outcomes of opening a device.
#include "vekmqtt/serial_device.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

namespace vekmqtt {
namespace {

// A pseudo-terminal gives a device path that passes the terminal check, and an ordinary temporary
// file gives one that opens but fails it.
TEST(OpenSerial, Outcomes) {
  boost::asio::io_context io;
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  char file[] = "/tmp/vekmqtt-serial-XXXXXX";
  // mkstemp replaces the X characters in place, so file must be a writable array and holds the
  // real path afterwards.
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
  // The rows fail at the rate, the open and the terminal check; the second text begins with the
  // step name, from openSerial's general format.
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
