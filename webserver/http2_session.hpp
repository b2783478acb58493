// HTTP/2 on a TLS connection whose ALPN chose "h2": nghttp2 does the framing, HPACK and flow
// control; this glue moves its bytes over Asio, keeps the deadlines and flood bounds, and runs
// every stream through the server's request chain.
#pragma once

#include <span>
#include <string_view>

#include "webserver/context.hpp"
#include "webserver/server.hpp"

namespace web {

// The protocol to take from a client's ALPN list (wire form: length-prefixed names): "h2" when
// it is offered and allowed, else "http/1.1"; empty when neither is offered. The view points
// into `offered`.
std::string_view SelectAlpn(std::span<const unsigned char> offered, bool allowH2);

// Whether the handshake of this stream chose "h2".
bool NegotiatedHttp2(TlsStream& stream);

// Serves the connection after its TLS handshake until it ends. Every request stream runs
// `chain` with a Context whose Stream() is null: a stream cannot be taken over. Returns when
// nothing touches `stream` any more (handlers still running drop their answers).
asio::awaitable<void> ServeHttp2(TlsStream& stream, asio::ip::tcp::endpoint remote, Options opts,
                                 Handler chain);

}  // namespace web
