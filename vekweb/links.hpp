// The one bus link: a TCP connection to a bus server or a serial device, with its reader and
// writer tasks.
#pragma once

#include <string>
#include <string_view>

#include "vek/link.hpp"

namespace vekweb {

struct Gateway;

// Actions of the `tcp` and `device` subcommands: open the link, then run the web server.
// They return only with a failure status.
int tcp(Gateway& g);
int sercom(Gateway& g);

// The end of the one link, `what` naming it: logs why the gateway stops and returns its exit
// status. There is no reconnection: once the link has ended nothing reaches the bus any more, so
// the gateway ends, saying why.
int linkEnded(const vek::LinkEnded& e, std::string_view what);

}  // namespace vekweb
