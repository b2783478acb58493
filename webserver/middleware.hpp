// The standard layers: fault recovery, the request log line, and CORS.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/context.hpp"

namespace web {

// Catches a fault (exception) of the inner layers: prints "[PANIC RECOVER] %v %s\n" with its
// text and a stack trace of at most 4096 bytes, and answers 500 where the connection still
// speaks HTTP. The request is then not logged by the request log.
asio::awaitable<void> Recover(Context& ctx, Next next);

// A fault's text: what() of a standard exception, else "unknown fault".
std::string FaultText(const std::exception_ptr& p);
// The recovery layer's report of a fault, for a fault of a connection's own task after its request
// has ended.
void PrintFault(std::string_view what);

// One JSON line per request on standard output once the inner layers are done; for a request
// whose handler called Context::DeferLog, once the connection ends.
asio::awaitable<void> RequestLog(Context& ctx, Next next);

// The request log line of a connection that outlives its request. It keeps only the fields the
// line needs; the latency runs from the request's start to End.
class DeferredLog {
 public:
  // By the request log when the request's chain is done (status, error and bytes are final).
  void Fill(const Context& ctx, bool colour);
  // The connection has ended: the line is written now, or when it is filled in.
  void End();
  // The connection ended by a fault, which the recovery report stands for: no line.
  void Drop();

 private:
  void write(std::chrono::steady_clock::time_point end);

  enum class State : std::uint8_t { waiting, filled, ended, done };
  State state_ = State::waiting;
  std::string fields_;  // "id" to "error", escaped
  std::chrono::steady_clock::time_point start_, end_;
  std::uint64_t bytesIn_ = 0, bytesOut_ = 0;
};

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
