// Tests of the token access layer.
#include "webserver/access.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "webserver/test_util.hpp"

namespace web {
namespace {

using namespace std::chrono;

// Checks the credential parsers on their own and then the whole layer in front of a small handler.
// The parser tests run tables of input and expected result. The layer tests go through Fixture,
// whose Call runs one request to its end on an event loop of its own, while the layer and its
// throttle live as long as the Fixture. Failures therefore carry over from call to call within a
// test, and real delays of 50 ms take part in the timing checks.
TEST(Credentials, BearerHeader) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER   abc  ", "abc"},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWJjOmRlZg==", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = BearerToken(c.header);
    EXPECT_EQ(t ? std::optional<std::string>(*t) : std::nullopt, c.token) << c.header;
  }
}

// The table covers names that must match whole ("tokens" and "xtoken" do not), an encoded name
// ("%74oken", where 0x74 is 't'), the first of two duplicates, a name without '=' as an empty
// value, and broken escapes as no value.
TEST(Credentials, QueryParameters) {
  struct Case {
    std::string query;
    bool plusAsBlank;
    std::optional<std::string> value;
  } cases[] = {
      {"token=abc", false, "abc"},
      {"a=1&token=abc&b=2", false, "abc"},
      {"token=a%2Bb%3D", false, "a+b="},
      {"token=a+b", false, "a+b"},
      {"token=a+b", true, "a b"},
      {"%74oken=x", false, "x"},
      {"token=first&token=second", false, "first"},
      {"token", false, ""},
      {"tokens=x&xtoken=y", false, std::nullopt},
      {"token=%zz", false, std::nullopt},
      {"token=%4", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParamValue(c.query, "token", c.plusAsBlank), c.value) << c.query;
  EXPECT_EQ(QueryOf("/a?b=1#frag"), "b=1");
  EXPECT_EQ(QueryOf("/a"), "");
}

// Every occurrence is hidden, an empty value included, while a bare "token" without '=' has no
// value to hide. The encoded name stays encoded in the output, since only the value is replaced.
TEST(Credentials, RedactedTargets) {
  struct Case {
    std::string target, shown;
  } cases[] = {
      {"/ws/gw/tmux?token=s3cret", "/ws/gw/tmux?token=REDACTED"},
      {"/?a=1&token=s3cret&b=2", "/?a=1&token=REDACTED&b=2"},
      {"/?token=x&token=y", "/?token=REDACTED&token=REDACTED"},
      {"/?%74oken=s3cret", "/?%74oken=REDACTED"},
      {"/?token=", "/?token=REDACTED"},
      {"/?tokens=x", "/?tokens=x"},
      {"/?token", "/?token"},
      {"/plain", "/plain"},
      {"/?", "/?"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactQuery(c.target, "token"), c.shown) << c.target;
}

// "tt" and "xt" show that the name is compared whole, and "t" without '=' is no cookie.
TEST(Credentials, Cookies) {
  struct Case {
    std::string header;
    std::optional<std::string> value;
  } cases[] = {
      {"t=abc", "abc"},     {"a=1; t=abc; b=2", "abc"}, {"a=1;t=abc", "abc"},
      {"t=\"abc\"", "abc"}, {"t=a%3Bb", "a;b"},         {"tt=abc; xt=1", std::nullopt},
      {"t", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieValue(c.header, "t"), c.value) << c.header;
  // Encoding and decoding must give the token back. "%41" is the telling case: with its '%' left
  // alone it would come back as "A".
  for (std::string token : {"plain", "a;b,c\"d\\e%f", "%41"})
    EXPECT_EQ(CookieValue("t=" + CookieEncode(token), "t"), token) << token;
  EXPECT_EQ(CookieEncode("a;b"), "a%3Bb");
}

// The access layer in front of a handler that says who got through.
struct Fixture {
  Fixture() {
    AccessOptions o;
    o.tokens.Add("rw-token");
    o.tokens.Add("ro-token", true);
    // Differs from the default "token", so the case with a cookie named "token" proves that the
    // option is used.
    o.cookie = "tok";
    o.realm = "test";
    // One failure costs 50 ms and the backlog takes 120 ms, so two failures (100 ms) may wait at
    // once and a third (150 ms) would not fit.
    o.throttle = {milliseconds(50), milliseconds(120), 16};
    layers = {Access(std::move(o))};
    // POST is not routed, yet POST /login works, because the layer answers that path before the
    // router is reached.
    router.Add(std::vector<std::string>{"GET", "HEAD"}, "/*", inner);
  }
  // The body tells whether guard marked the context read-only before calling on.
  static asio::awaitable<void> inner(Context& ctx) {
    ctx.Text(http::status::ok, "text/plain", ctx.ReadOnly() ? "in:ro" : "in:rw");
    co_return;
  }

  // Runs the chain; `remote` is the client's address.
  test::Answer Call(Request req, const char* remote = "127.0.0.1") {
    // A fresh loop for each call; run returns only when the coroutine has ended, so a delayed
    // refusal blocks the test for its whole delay.
    asio::io_context io;
    beast::flat_buffer buf;
    Context ctx(req, {asio::ip::make_address(remote), 40000}, static_cast<PlainStream*>(nullptr),
                buf);
    // Rethrown so that an exception in the chain leaves io.run and fails the test instead of being
    // lost.
    asio::co_spawn(io, Next{&layers, 0, &router}(ctx), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    test::Answer a;
    a.status = ctx.Status();
    a.error = ctx.Error();
    // Kept outside the answer, so it shows the last call only.
    logged = std::string(ctx.LogTarget());
    // The answer may be null when nothing replied; answered then keeps its initial value.
    if (auto* r = ctx.Answer()) {
      a.answered = true;
      for (const auto& f : *r) a.headers.insert(f.name_string(), f.value());
      a.body = test::Render(r->body());
    }
    return a;
  }
  test::Answer Get(std::string target,
                   std::initializer_list<std::pair<std::string, std::string>> headers = {},
                   const char* remote = "127.0.0.1") {
    return Call(test::MakeRequest(http::verb::get, std::move(target), headers), remote);
  }

  std::vector<Middleware> layers;
  Router router;
  std::string logged;
};

// Covers requests with a right token in each place and requests with none. No case ends on a wrong
// token, so the throttle plays no part here.
TEST(Access, WhatGetsThrough) {
  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // prefix
  } cases[] = {
      {"nothing", "/", {}, 401, "{\"message\":\"Unauthorized\"}"},
      {"bearer", "/", {{"Authorization", "Bearer rw-token"}}, 200, "in:rw"},
      {"read-only bearer", "/x", {{"Authorization", "bearer ro-token"}}, 200, "in:ro"},
      {"query", "/ws/g/tmux?token=rw-token", {}, 200, "in:rw"},
      {"cookie", "/", {{"Cookie", "a=b; tok=ro-token"}}, 200, "in:ro"},
      {"other cookie name", "/", {{"Cookie", "token=rw-token"}}, 401, "{"},
      {"basic scheme is no credential", "/", {{"Authorization", "Basic cnctdG9rZW4="}}, 401, "{"},
      {"browser without token gets the form",
       "/",
       {{"Accept", "text/html,*/*"}},
       401,
       "<!doctype html>"},
      // An explicit token wins over the cookie, either way.
      {"header over stale cookie",
       "/",
       {{"Authorization", "Bearer rw-token"}, {"Cookie", "tok=old"}},
       200,
       "in:rw"},
      {"query over cookie", "/?token=ro-token", {{"Cookie", "tok=rw-token"}}, 200, "in:ro"},
  };
  for (const auto& c : cases) {
    // A new Fixture per case keeps the cases independent of each other.
    Fixture f;
    Request req = test::MakeRequest(http::verb::get, c.target);
    for (const auto& [k, v] : c.headers) req.set(k, v);
    auto a = f.Call(std::move(req));
    EXPECT_EQ(a.status, c.status) << c.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(a.body.rfind(c.body, 0), 0u) << c.name << ": " << a.body;
    // These cases present no usable credential, so the challenge must lack the
    // error="invalid_token" part and the message is "missing token", for the Basic scheme too.
    if (c.status == 401) {
      EXPECT_EQ(a.headers[http::field::www_authenticate], "Bearer realm=\"test\"") << c.name;
      EXPECT_EQ(a.error, "code=401, message=missing token") << c.name;
    }
  }
}

TEST(Access, WrongTokensAreSlowedAndPacedPerAddress) {
  Fixture f;
  auto t0 = steady_clock::now();
  auto a = f.Get("/", {{"Authorization", "Bearer nope"}});
  // The answer may come only after the full 50 ms penalty.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.headers[http::field::www_authenticate],
            "Bearer realm=\"test\", error=\"invalid_token\"");
  EXPECT_EQ(a.error, "code=401, message=invalid token");
  EXPECT_EQ(a.headers[http::field::cache_control], "no-store");
  // A wrong cookie is cleared.
  a = f.Get("/", {{"Cookie", "tok=stale"}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.headers[http::field::set_cookie],
            "tok=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Another address is not held up by these.
  t0 = steady_clock::now();
  EXPECT_EQ(f.Get("/", {{"Authorization", "Bearer nope"}}, "10.0.0.7").status, 401);
  // One penalty of 50 ms stays under this limit; queued behind another one it would take 100 ms
  // and fail.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
}

// Runs the requests together on one loop, which Call cannot do, since the lock shows only while
// earlier failures are still waiting.
TEST(Access, TooManyFailuresWaitingLockTheAddress) {
  Fixture f;
  asio::io_context io;
  std::vector<std::unique_ptr<Request>> reqs;
  // The coroutines hold references to the contexts, so these live on the heap, where growth of the
  // vector does not move them.
  std::vector<std::unique_ptr<Context>> ctxs;
  beast::flat_buffer buf;
  // Five wrong tokens at once: two fit in the 120 ms backlog at 50 ms each, the rest are refused
  // at once, unchecked, the right token included.
  const char* tokens[] = {"w1", "w2", "w3", "w4", "rw-token"};
  for (const char* t : tokens) {
    reqs.push_back(std::make_unique<Request>(
        test::MakeRequest(http::verb::get, "/", {{"Authorization", std::string("Bearer ") + t}})));
    ctxs.push_back(std::make_unique<Context>(
        *reqs.back(), asio::ip::tcp::endpoint{asio::ip::make_address("::1"), 1},
        static_cast<PlainStream*>(nullptr), buf));
    asio::co_spawn(io, Next{&f.layers, 0, &f.router}(*ctxs.back()), asio::detached);
  }
  io.run();
  std::vector<int> statuses;
  for (auto& c : ctxs) statuses.push_back(c->Status());
  // The first two wait out their penalty and get 401; the others find the address locked.
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 429, 429, 429}));
  auto* locked = ctxs[2]->Answer();
  ASSERT_NE(locked, nullptr);
  // The remaining wait is well below a second and is rounded up to 1.
  EXPECT_EQ((*locked)[http::field::retry_after], "1");
  EXPECT_EQ(ctxs[2]->Error(), "code=429, message=too many failed attempts");
  // Once the failures are answered, the right token opens again.
  EXPECT_EQ(f.Get("/", {{"Authorization", "Bearer rw-token"}}, "::1").status, 200);
}

// Goes through the form, login by query, login by form, refusals and logout on one Fixture, with
// the calls one after another.
TEST(Access, LoginAndLogout) {
  Fixture f;
  auto form = f.Get("/login");
  // The form comes with status 200 here and without an Accept header, unlike the 401 page for
  // other paths.
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
  EXPECT_NE(form.body.find("<title>test: sign in</title>"), std::string::npos);

  auto in = f.Get("/login?token=ro-token");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.headers[http::field::location], "/");
  EXPECT_EQ(in.headers[http::field::set_cookie], "tok=ro-token; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(f.logged, "/login?token=REDACTED");

  Request post = test::MakeRequest(http::verb::post, "/login",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  post.body() = "token=rw-token";
  post.prepare_payload();
  // Call takes the request by value, so post stays usable and is sent again below with another
  // body.
  auto posted = f.Call(post);
  EXPECT_EQ(posted.status, 303);
  EXPECT_EQ(posted.headers[http::field::set_cookie],
            "tok=rw-token; Path=/; HttpOnly; SameSite=Strict");

  post.body() = "token=wrong";
  // The new body has another length, so Content-Length must be set anew.
  post.prepare_payload();
  auto refused = f.Call(post);
  EXPECT_EQ(refused.status, 401);
  // A failed login must not clear a cookie the browser already has; only a wrong cookie is
  // cleared.
  EXPECT_EQ(refused.headers.count(http::field::set_cookie), 0u);
  EXPECT_EQ(f.Get("/login?token=wrong").status, 401);
  EXPECT_EQ(f.Call(test::MakeRequest(http::verb::delete_, "/login")).status, 405);

  auto out = f.Get("/logout");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.headers[http::field::location], "/login");
  EXPECT_EQ(out.headers[http::field::set_cookie],
            "tok=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(Access, CookieIsSecureOverTls) {
  Fixture f;
  asio::io_context io;
  beast::flat_buffer buf;
  Request req = test::MakeRequest(http::verb::get, "/login?token=rw-token");
  // A null TlsStream pointer is enough, since the layer looks only at which type the context's
  // stream holds. Call always passes a PlainStream, hence the setup by hand.
  Context ctx(req, {asio::ip::make_address("127.0.0.1"), 1}, static_cast<TlsStream*>(nullptr), buf);
  asio::co_spawn(io, Next{&f.layers, 0, &f.router}(ctx), asio::detached);
  io.run();
  ASSERT_NE(ctx.Answer(), nullptr);
  EXPECT_EQ((*ctx.Answer())[http::field::set_cookie],
            "tok=rw-token; Path=/; HttpOnly; SameSite=Strict; Secure");
}

TEST(Access, TheQueryTokenNeverReachesTheLogLine) {
  Fixture f;
  ::testing::internal::CaptureStdout();
  // The log layer goes in front, so the line it writes must use the target that the access layer
  // has redacted.
  f.layers.insert(f.layers.begin(), RequestLog);
  f.Get("/?token=rw-token&x=1");
  // A wrong token must stay out of the log as well, as it may be a near miss of a real one.
  f.Get("/?token=guess");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("rw-token"), std::string::npos) << out;
  EXPECT_EQ(out.find("guess"), std::string::npos) << out;
  EXPECT_NE(out.find("\"uri\":\"/?token=REDACTED&x=1\""), std::string::npos) << out;
}

}  // namespace
}  // namespace web
