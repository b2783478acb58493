// The standard layers: fault recovery, the request log line, and CORS.
#pragma once

#include "webserver/context.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace web {

// Catches a fault (exception) of the inner layers: prints "[PANIC RECOVER] %v %s\n" with its
// text and a stack trace of at most 4096 bytes, and answers 500 where the connection still
// speaks HTTP. The request is then not logged by the request log.
asio::awaitable<void> Recover(Context& ctx, Next next);

// One JSON line per request on standard output once the inner layers are done.
asio::awaitable<void> RequestLog(Context& ctx, Next next);

struct CorsConfig {
  std::vector<std::string> allowMethods{"GET", "HEAD", "PUT", "POST", "DELETE"};
};
// Answers OPTIONS at once with 204 and the CORS headers; adds Vary: Origin and
// Access-Control-Allow-Origin: * to every other answer.
Middleware Cors(CorsConfig cfg = {});

// The request log's line for a finished request (exposed for tests). `now` is the wall-clock
// time of logging; `colour` colours the status for a terminal.
std::string RequestLogLine(const Context& ctx, std::chrono::system_clock::time_point now,
                           std::chrono::nanoseconds latency, bool colour);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, local offset ("Z" for UTC).
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);
// A duration as "1.5ms", "2m3.000000004s", "0s": unit chosen by size, fraction without
// trailing zeros.
std::string HumanDuration(std::chrono::nanoseconds d);
// A text as the inside of a JSON string (quotes, backslashes and control characters escaped).
std::string JsonEscape(std::string_view s);

}  // namespace web
