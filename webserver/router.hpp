// Routes by method and path pattern: "/static", "/:param" (one segment) and "/*" (the rest).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/context.hpp"

namespace web {

class Router {
 public:
  // `pattern` segments: literal text, ":name" for one non-empty segment, "*" (last) for the rest
  // of the path, empty included.
  void Add(std::string method, std::string_view pattern, Handler h);
  void Add(const std::vector<std::string>& methods, std::string_view pattern, Handler h);

  struct Match {
    const Handler* handler = nullptr;  // null: no route has this method for the path
    Params params;
    bool pathKnown = false;  // some route matches the path (for 405 against 404)
  };
  // `path` is the request's path, still percent-encoded; segments are decoded before matching.
  // Absent when the path is not valid percent-encoding or holds a NUL byte.
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

  // Routes the request and runs its handler; answers 404, 405 or 400 itself.
  asio::awaitable<void> Dispatch(Context& ctx) const;

 private:
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Percent-decodes one path segment (no '+' rule). Absent on a bad escape or a NUL byte.
std::optional<std::string> DecodeSegment(std::string_view s);

// The path part of a request target (origin form or absolute form), still encoded; absent when
// the target is not a valid URI reference.
std::optional<std::string> TargetPath(std::string_view target);

}  // namespace web
