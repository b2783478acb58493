// Pattern routing: the most literal match wins, then the one with parameters, then the catch-all.
#include "webserver/router.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <utility>

namespace web {

namespace {

// Requests are matched on decoded path segments: the target is cut down to its encoded path, split
// at slashes, and only then is each segment decoded, so an encoded slash stays inside its segment.
// Dispatch runs these steps in order, then either hands the parameters to the context and awaits
// the handler, or answers with an error itself. Routes are kept in the order they were added, and
// a match points at the handler stored there.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped, so "//a" gives "" and "a". Both "/" and an empty path give
  // one empty segment; the result is never an empty list.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%': in "a%0" it is at 1 and the size is 3, so 1 + 2
      // reaches the end and the segment is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      c = static_cast<char>(h * 16 + l);
      i += 2;
    }
    // Tested after decoding, so a raw NUL and "%00" are both refused.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> TargetPath(std::string_view target) {
  if (target == "*") return std::string("*");
  if (target.starts_with('/')) {
    // Origin form: "//a/b" is the path "//a/b", not the authority "a". A stray fragment is
    // ignored, as in the absolute form.
    auto u = boost::urls::parse_origin_form(target.substr(0, target.find('#')));
    // The whole target has to parse, not just its path: "/only?x=%zz" is refused for its query.
    if (!u) return std::nullopt;
    return std::string(u->encoded_path());
  }
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) return std::nullopt;
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  return path;
}

// Pattern text is stored as written, while request segments are decoded before the comparison. A
// literal with a space must therefore be given as "a b", not "a%20b".
void Router::Add(std::string method, std::string_view pattern, Handler h) {
  Route r{std::move(method), {}, std::move(h)};
  for (auto seg : splitPath(pattern)) {
    if (seg == "*")
      r.segments.push_back({Segment::Rest, "*"});
    else if (!seg.empty() && seg.front() == ':')
      r.segments.push_back({Segment::Param, std::string(seg.substr(1))});
    else
      r.segments.push_back({Segment::Literal, std::string(seg)});
  }
  routes_.push_back(std::move(r));
}

void Router::Add(const std::vector<std::string>& methods, std::string_view pattern, Handler h) {
  for (const auto& m : methods) Add(m, pattern, h);
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  std::vector<std::string> segs;
  for (auto raw : splitPath(path)) {
    auto d = DecodeSegment(raw);
    if (!d) return std::nullopt;
    segs.push_back(std::move(*d));
  }
  // Pattern "/" has one empty literal segment, matching the path "/".
  Match best;
  std::vector<int> bestRank;
  for (const auto& r : routes_) {
    // A route of another method only tells that the path is known: once that is settled, it is
    // not matched at all (a catch-all registered for many methods is otherwise walked for each).
    const bool sameMethod = r.method == method;
    if (!sameMethod && best.pathKnown) continue;
    std::vector<int> rank;
    Params params;
    bool ok = true;
    std::size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      if (s.kind == Segment::Rest) {
        std::string rest;
        for (std::size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest += '/';
          rest += segs[j];
        }
        params.emplace_back("*", std::move(rest));
        rank.push_back(2);
        // Marks the whole path as consumed for the test after the loop; `break` skips the
        // increment that would push `i` past the end.
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (s.kind == Segment::Literal) {
        ok = segs[i] == s.text;
        rank.push_back(0);
      } else {
        ok = !segs[i].empty();
        params.emplace_back(s.text, segs[i]);
        rank.push_back(1);
      }
    }
    // A path longer than the pattern leaves `i` short of the end and is no match.
    if (!ok || i != segs.size()) continue;
    if (r.segments.empty() || r.segments.back().kind != Segment::Rest) {
      if (r.segments.size() != segs.size()) continue;
    }
    best.pathKnown = true;
    if (!sameMethod) continue;
    // Only a strictly smaller rank replaces the best, so among equal ranks the route added first
    // stays.
    if (best.handler &&
        !std::lexicographical_compare(rank.begin(), rank.end(), bestRank.begin(), bestRank.end()))
      continue;
    // Points into `routes_`, so the match must not be used after a later Add, which may move the
    // routes, or after the router is gone.
    best.handler = &r.handler;
    best.params = std::move(params);
    bestRank = std::move(rank);
  }
  return best;
}

asio::awaitable<void> Router::Dispatch(Context& ctx) const {
  auto path = TargetPath(ctx.Req().target());
  std::optional<Match> m;
  if (path) m = Find(ctx.Req().method_string(), *path);
  if (!m) {
    ctx.SetError(HttpErrorText(http::status::bad_request, "Bad Request"));
    ctx.Message(http::status::bad_request);
    co_return;
  }
  if (!m->handler) {
    auto s = m->pathKnown ? http::status::method_not_allowed : http::status::not_found;
    ctx.SetError(HttpErrorText(s, http::obsolete_reason(s)));
    ctx.Message(s);
    co_return;
  }
  // Handlers read their parameters from the context, so these must be in place before the call.
  ctx.ParamList() = std::move(m->params);
  co_await (*m->handler)(ctx);
}

}  // namespace web
