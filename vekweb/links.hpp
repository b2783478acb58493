// The one bus link: a TCP connection to a bus server or a serial device, with its reader and
// writer tasks.
#pragma once

#include <boost/asio/io_context.hpp>

namespace vekweb {

// Actions of the `tcp` and `device` subcommands: open the link, then run the web server.
// They return only with a failure status.
int tcp(boost::asio::io_context& io);
int sercom(boost::asio::io_context& io);

// The serial speeds a device may be opened at.
bool StandardBaud(long long baud);

}  // namespace vekweb
