// The nghttp2 callbacks of a server connection: streams opened and fed from the peer's frames,
// each bound of the options enforced as the frames arrive.
#pragma once

#include "webserver/http2_connection.hpp"

namespace web::h2 {

// Makes c's nghttp2 session with our callbacks and queues our SETTINGS; false when nghttp2
// cannot.
bool SetUpSession(Conn& c);

}  // namespace web::h2
