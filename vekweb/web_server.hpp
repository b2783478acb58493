// The web server of the gateway: static site, WebSocket routes and the standard layers.
#pragma once

namespace vekweb {

struct Gateway;

// Builds the web server and runs the program's io_context. Returns only with a failure status
// (the server could not start, or stopped).
int handleWeb(Gateway& g);

}  // namespace vekweb
