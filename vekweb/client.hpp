// WebSocket clients: the request handlers of the WebSocket routes and each connection's reader
// and writer.
#pragma once

#include "webserver/context.hpp"

namespace vekweb {

struct Gateway;

// /ws/:gateway/:type/:channel (or /:node/:port): a client of one route and type label.
boost::asio::awaitable<void> serveWs(Gateway& g, web::Context& ctx);
// /ws/:gateway/tmux: a multiplexed client of every route and label.
boost::asio::awaitable<void> serveWsTmux(Gateway& g, web::Context& ctx);

}  // namespace vekweb
