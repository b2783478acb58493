// A serial device opened raw (8N1, no flow control, no echo, reads wait for one byte) at one of
// the standard rates, as a stream for the link reader and writer.
#pragma once

#include <termios.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vekmqtt {

// The terminal speed for a rate in baud; absent for rates outside the standard list.
std::optional<speed_t> baudSpeed(std::int64_t baud);

struct SerialOpen {
  std::shared_ptr<boost::asio::posix::stream_descriptor> stream;  // null on failure
  std::string error;
};

// Opens and sets up the device; on failure the descriptor is closed again.
SerialOpen openSerial(const boost::asio::any_io_executor& ex, const std::string& dev,
                      std::int64_t baud);

}  // namespace vekmqtt
