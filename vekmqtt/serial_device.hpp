// The serial device of device mode, opened by the bus library, with this program's failure texts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace vekmqtt {

struct SerialOpen {
  std::shared_ptr<boost::asio::posix::stream_descriptor> stream;  // null on failure
  std::string error;
};

// Opens and sets up the device (vek::OpenSerial); on failure the text of the fatal line.
SerialOpen openSerial(const boost::asio::any_io_executor& ex, const std::string& dev,
                      std::int64_t baud);

}  // namespace vekmqtt
