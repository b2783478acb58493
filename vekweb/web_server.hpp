// The web server of the gateway: static site, WebSocket routes and the standard layers.
#pragma once

#include <boost/asio/io_context.hpp>

namespace vekweb {

// Builds the web server and runs the program's io_context. Returns only with a failure status
// (the server could not start, or stopped).
int handleWeb(boost::asio::io_context& io, bool tls);

}  // namespace vekweb
