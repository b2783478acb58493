// Program-wide state of the web gateway, set during start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vek/chan.hpp"
#include "vek/data.hpp"
#include "vekweb/hub.hpp"

namespace web {
class Server;
}

namespace vekweb {

inline constexpr const char* compileDate = "05.07.2020";

// This program's diagnostic switch (the bus library has its own, vek::Verbose).
inline bool verbose = false;
// Records from the bus (link reader) and to the bus (link writer).
inline vek::Chan<vek::Data> tdGetCh;
inline vek::Chan<vek::Data> tdPutCh;
inline std::shared_ptr<Hub> hub;
inline web::Server* webServer = nullptr;

// Counted for the metrics listener; plain integers, since every task runs on the one io_context.
struct Counters {
  std::uint64_t deliveries = 0;  // messages written to WebSocket clients
};
inline Counters counters;

inline constexpr std::chrono::seconds writeWait{10};
inline constexpr std::chrono::seconds pongWait{60};
inline constexpr std::chrono::seconds pingPeriod = pongWait * 9 / 10;
inline constexpr std::size_t maxMessageSize = 1024;

}  // namespace vekweb
