// Test seam: runs what is ready on an io_context, no timer, until nothing is left (bounded), and
// leaves the io_context ready to run again.
#pragma once

#include <boost/asio/io_context.hpp>

namespace vek {

inline void RunReady(boost::asio::io_context& io, int most = 10000) {
  io.restart();
  for (int i = 0; i < most && io.poll() > 0; ++i) {
  }
}

}  // namespace vek
