// Tests of routes by method and path pattern.
#include "webserver/router.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "webserver/test_util.hpp"

namespace web {
namespace {

// The tests drive the router at three levels: Find on hand-made route tables, TargetPath on raw
// targets, and Dispatch on whole requests through the test helpers. Most routes share a handler
// that does nothing, so what is checked is which route was chosen, seen through its parameters,
// and whether a handler was found. The Dispatch tests look at the answer's status, body and error
// text, or at what a recording handler saw.
asio::awaitable<void> noop(Context&) {
  co_return;
}

// The flag swaps a pattern with three parameters for one with four. A path with the wrong number
// of segments for the chosen one falls to the catch-all, as "/ws/g/t/5" does when the flag is set.
Router gatewayRoutes(bool bline) {
  Router r;
  r.Add("GET", "/", noop);
  r.Add("GET", "/*", noop);
  r.Add("GET", bline ? "/ws/:gateway/:type/:node/:port" : "/ws/:gateway/:type/:channel", noop);
  r.Add("GET", "/ws/:gateway/tmux", noop);
  return r;
}

// Parameters are written in the order they were matched, so the expected strings check order as
// well as names and values.
std::string describe(const Router::Match& m) {
  std::string s;
  for (const auto& [k, v] : m.params) s += k + "=" + v + ";";
  return s;
}

TEST(Router, PicksTheMostLiteralRouteAndDecodesParameters) {
  struct Case {
    bool bline;
    std::string path;
    std::string params;
  } cases[] = {
      {false, "/", ""},
      {false, "/index.html", "*=index.html;"},
      {false, "/a/b/c.js", "*=a/b/c.js;"},
      {false, "/ws/gw/text/1.3.4", "gateway=gw;type=text;channel=1.3.4;"},
      {false, "/ws/gw/tmux", "gateway=gw;"},
      {false, "/ws/g%20w/text/1.3.4", "gateway=g w;type=text;channel=1.3.4;"},
      // an encoded slash stays inside its segment
      {false, "/ws/gw/te%2Fxt/1", "gateway=gw;type=te/xt;channel=1;"},
      // an empty segment is no parameter value: the catch-all takes it
      {false, "/ws/gw/text/", "*=ws/gw/text/;"},
      {false, "/ws/gw/text/1/2", "*=ws/gw/text/1/2;"},
      {true, "/ws/g/t/5/9", "gateway=g;type=t;node=5;port=9;"},
      {true, "/ws/g/t/5", "*=ws/g/t/5;"},
      {true, "/ws/g/tmux", "gateway=g;"},
      {false, "/%2e%2e/secret", "*=../secret;"},
  };
  for (const auto& c : cases) {
    // The router is declared before the match because the match holds a pointer to a handler
    // inside it.
    Router r = gatewayRoutes(c.bline);
    auto m = r.Find("GET", c.path);
    ASSERT_TRUE(m) << c.path;
    ASSERT_NE(m->handler, nullptr) << c.path;
    EXPECT_EQ(describe(*m), c.params) << c.path;
  }
}

TEST(Router, MethodsAndBadPaths) {
  Router r = gatewayRoutes(false);
  auto post = r.Find("POST", "/x");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->handler, nullptr);
  EXPECT_TRUE(post->pathKnown);

  Router only;
  only.Add("GET", "/a", noop);
  auto none = only.Find("GET", "/b");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->handler, nullptr);
  EXPECT_FALSE(none->pathKnown);

  // Each path breaks decoding in its own way: digits that are not hex, an escape cut short, an
  // encoded NUL, and a lone '%'. The catch-all does not rescue them, since decoding comes before
  // matching.
  for (const char* bad : {"/a%zz", "/a%0", "/a%00b", "/%"}) EXPECT_FALSE(r.Find("GET", bad)) << bad;
}

TEST(Router, ManyMethodsOnTheCatchAll) {
  Router r;
  r.Add(std::vector<std::string>{"GET", "PUT", "PROPFIND", "REPORT"}, "/*", noop);
  for (const char* m : {"GET", "PUT", "PROPFIND", "REPORT"}) {
    // After one leading slash is dropped, the segments are "", "1.3.4" and "x". Joined again they
    // give "/1.3.4/x", with the second slash kept.
    auto f = r.Find(m, "//1.3.4/x");
    ASSERT_TRUE(f && f->handler) << m;
    EXPECT_EQ(describe(*f), "*=/1.3.4/x;");
  }
  EXPECT_EQ(r.Find("PATCH", "/x")->handler, nullptr);
}

TEST(Router, RoutesOfOtherMethodsNeitherHideNorAnswer) {
  Router r;
  r.Add("POST", "/a/:x", noop);
  r.Add("PUT", "/b", noop);
  r.Add("GET", "/*", noop);
  r.Add("GET", "/a/:x", noop);
  struct Case {
    std::string method, path;
    bool handled;
    std::string params;
  } cases[] = {
      {"GET", "/a/1", true, "x=1;"}, {"POST", "/a/1", true, "x=1;"}, {"GET", "/b", true, "*=b;"},
      {"PUT", "/b", true, ""},       {"PUT", "/a/1", false, ""},     {"POST", "/zz", false, ""},
      {"DELETE", "/", false, ""},
  };
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path);
    ASSERT_TRUE(m) << c.method << " " << c.path;
    EXPECT_TRUE(m->pathKnown) << c.method << " " << c.path;
    EXPECT_EQ(m->handler != nullptr, c.handled) << c.method << " " << c.path;
    EXPECT_EQ(describe(*m), c.params) << c.method << " " << c.path;
  }
}

TEST(Router, DispatchAnswers404And405WithJsonBodies) {
  Router r;
  r.Add("GET", "/only", noop);
  // A HEAD request gets the 405 status without a body. The target with the bad query shows that
  // the whole target is checked, since Find is given just the path.
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/nothing", 404, "{\"message\":\"Not Found\"}\n"},
      {http::verb::post, "/only", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {http::verb::head, "/only", 405, ""},
      {http::verb::get, "/only%zz", 400, "{\"message\":\"Bad Request\"}\n"},
      {http::verb::get, "/only?x=%zz", 400, "{\"message\":\"Bad Request\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = test::Call(test::MakeRequest(c.method, c.target),
                        [&](Context& ctx) { return r.Dispatch(ctx); });
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.headers[http::field::content_type], "application/json; charset=UTF-8");
  }
  auto a = test::Call(test::MakeRequest(http::verb::get, "/nothing"),
                      [&](Context& ctx) { return r.Dispatch(ctx); });
  EXPECT_EQ(a.error, "code=404, message=Not Found");
}

TEST(Router, TargetPathOfOriginAndAbsoluteForms) {
  // An absent path stands for a target that does not parse, here because of a raw space. An
  // absolute form without a path gives "/".
  struct Case {
    std::string target;
    std::optional<std::string> path;
  } cases[] = {
      {"/", "/"},
      {"/a/b?q=1#f", "/a/b"},
      // a target starting with "//" is all path, not an authority and a path
      {"//a/b", "//a/b"},
      {"//1.3.4/x?y", "//1.3.4/x"},
      {"//", "//"},
      {"///a", "///a"},
      {"http://host:80/a%20b", "/a%20b"},
      {"http://host", "/"},
      {"http://host//a", "//a"},
      {"*", "*"},
      {"/a b", std::nullopt},
      {"//a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetPath(c.target), c.path) << c.target;
}

TEST(Router, DispatchKeepsTheEmptyFirstSegmentOfADoubleSlashTarget) {
  Router r;
  std::string got;
  // The lambda is no coroutine: it records the parameter when called and returns the awaitable of
  // `noop`.
  r.Add("GET", "/*", [&](Context& ctx) {
    got = ctx.Param("*");
    return noop(ctx);
  });
  struct Case {
    std::string target;
    std::string rest;
  } cases[] = {
      {"//1.3.4/x", "/1.3.4/x"},
      {"//a%20b/c?q", "/a b/c"},
      {"//", "/"},
      {"/a//b", "a//b"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a handler that did not run cannot pass on the value left by the
    // case before.
    got = "unset";
    auto a = test::Call(test::MakeRequest(http::verb::get, c.target),
                        [&](Context& ctx) { return r.Dispatch(ctx); });
    // The handler writes no answer, so an answered request would mean that Dispatch had refused
    // it.
    EXPECT_FALSE(a.answered) << c.target;
    EXPECT_EQ(got, c.rest) << c.target;
  }
}

}  // namespace
}  // namespace web
