// Opens the serial device of device mode at the configured rate.
#include "vekmqtt/serial_device.hpp"

#include <fmt/format.h>

#include <utility>

#include "vek/bus_open.hpp"

namespace vekmqtt {

SerialOpen openSerial(const boost::asio::any_io_executor& ex, const std::string& dev,
                      std::int64_t baud) {
  vek::SerialOpen r = vek::OpenSerial(ex, dev, baud);
  if (r.stream) return {std::move(r.stream), {}};
  if (r.step == "baud") return {nullptr, fmt::format("{}: unsupported baud rate {}", dev, baud)};
  if (r.step == "isatty") return {nullptr, fmt::format("{}: not a terminal", dev)};
  return {nullptr, fmt::format("{} {}: {}", r.step, dev, r.ec.message())};
}

}  // namespace vekmqtt
