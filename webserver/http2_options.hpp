// Bounds of the HTTP/2 side of a TLS port (the shared ones, header and body size and the
// deadlines, are the server's Options).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace web {

struct Http2Options {
  // Offer "h2" by ALPN beside "http/1.1" on a TLS port; off: HTTP/1.1 only.
  bool enabled = true;
  // Advertised SETTINGS_MAX_CONCURRENT_STREAMS; a stream opened past it is refused.
  std::uint32_t maxConcurrentStreams = 100;
  // Our SETTINGS must be acknowledged within this time, so a client that sends the preface (or
  // less) and then nothing is dropped with SETTINGS_TIMEOUT.
  std::chrono::seconds settingsTimeout{10};
  // Request body bytes held at once by one connection's unfinished streams (each one also within
  // Options::bodyLimit); a stream whose body would go past it is refused (REFUSED_STREAM).
  std::size_t connectionBodyBudget = 8 * 1024 * 1024;
  // SETTINGS, PING, PRIORITY and empty DATA frames from the peer share one token bucket; an
  // empty bucket ends the connection with ENHANCE_YOUR_CALM.
  std::uint32_t controlBurst = 500;
  std::uint32_t controlPerSecond = 50;
  // RST_STREAM frames from the peer, likewise.
  std::uint32_t resetBurst = 1000;
  std::uint32_t resetPerSecond = 33;
};

}  // namespace web
