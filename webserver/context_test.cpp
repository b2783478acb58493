// Tests of the request context handlers and middleware see.
#include "webserver/context.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <functional>
#include <thread>

#include "webserver/answers.hpp"
#include "webserver/server.hpp"
#include "webserver/test_util.hpp"

namespace web {
namespace {

using tcp = asio::ip::tcp;

// Checks that HEAD answers match GET answers except for the body, first on the Context alone and
// then over a real connection. The table test runs the same handler under both methods and
// compares status, headers and length. The wire test sends a HEAD and a GET on one socket and
// splits the received text at the second status line.
asio::awaitable<void> done(Context&) {
  co_return;
}

Response withBody(std::string body) {
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = Body::value_type(std::move(body));
  return res;  // no Content-Length: Reply has to supply it for HEAD
}

TEST(Context, HeadAnswerHasTheGetHeadersAndNoBody) {
  struct Case {
    std::string name;
    std::function<void(Context&)> answer;
    std::string getBody;
  } cases[] = {
      {"text", [](Context& c) { c.Text(http::status::ok, "text/plain", "hello"); }, "hello"},
      {"message", [](Context& c) { c.Message(http::status::not_found); },
       "{\"message\":\"Not Found\"}\n"},
      {"json",
       [](Context& c) { c.Text(http::status::ok, "application/json", JsonString("x") + "\n"); },
       "\"x\"\n"},
      {"reply without length", [](Context& c) { c.Reply(withBody("abc")); }, "abc"},
      {"empty text", [](Context& c) { c.Text(http::status::ok, "text/plain", ""); }, ""},
  };
  for (const auto& c : cases) {
    // Not a coroutine: the answer is built as soon as run is called, and done only supplies the
    // awaitable that a handler must return.
    auto run = [&](Context& ctx) {
      ctx.AnswerHeaders().set("Access-Control-Allow-Origin", "*");
      c.answer(ctx);
      return done(ctx);
    };
    auto get = test::Call(test::MakeRequest(http::verb::get, "/"), run);
    auto head = test::Call(test::MakeRequest(http::verb::head, "/"), run);
    EXPECT_EQ(get.body, c.getBody) << c.name;
    EXPECT_EQ(head.body, "") << c.name;
    EXPECT_EQ(head.status, get.status) << c.name;
    // The expected length comes from the table's GET body, since the HEAD body is already gone.
    EXPECT_EQ(head.headers[http::field::content_length], std::to_string(c.getBody.size()))
        << c.name;
    for (const auto& f : get.headers)
      EXPECT_EQ(head.headers[f.name_string()], f.value()) << c.name << ": " << f.name_string();
    // nothing else added; a length only where the GET answer left it to the writer
    const bool getHasLength = get.headers.count(http::field::content_length) > 0;
    // With every GET header found above, equal counts rule out extra ones. For "reply without
    // length", HEAD may have one more than a GET answer that carries no length.
    EXPECT_EQ(std::distance(head.headers.begin(), head.headers.end()),
              std::distance(get.headers.begin(), get.headers.end()) + (getHasLength ? 0 : 1))
        << c.name;
  }
}

TEST(Context, HeadAnswerKeepsALengthAlreadySet) {
  auto a = test::Call(test::MakeRequest(http::verb::head, "/"), [](Context& ctx) {
    Response res = withBody("abc");
    // 10 differs from the 3 bytes of the body, so a length computed anew would show up.
    res.content_length(10);
    ctx.Reply(std::move(res));
    return done(ctx);
  });
  EXPECT_EQ(a.headers[http::field::content_length], "10");
  EXPECT_EQ(a.body, "");
}

asio::awaitable<void> hello(Context& ctx) {
  ctx.Text(http::status::ok, "text/plain", "hello");
  co_return;
}

// On a kept-alive connection a HEAD answer that carried its body would be read as the start of
// the next answer.
TEST(Context, HeadAnswerOnTheWireLeavesTheNextAnswerIntact) {
  asio::io_context io;
  Server server(io.get_executor());
  server.Routes().Add(std::vector<std::string>{"GET", "HEAD"}, "/hello", hello);
  // Port 0 lets the system pick a free port, which LocalPort reports for the connect below.
  ASSERT_EQ(server.Listen("127.0.0.1:0"), "");
  // Spawned before the thread starts, so that io.run() finds work and does not return at once.
  asio::co_spawn(io, server.Run(), asio::detached);
  std::thread t([&] { io.run(); });

  asio::io_context client;
  tcp::socket s(client);
  s.connect({asio::ip::make_address("127.0.0.1"), server.LocalPort()});
  // Both requests go out in one write, so the second is sent without waiting for the first answer.
  // Its "Connection: close" has the server end the connection, which the read up to the close
  // depends on.
  asio::write(s, asio::buffer(std::string_view(
                     "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  const std::string out = web::test::RecvUntilClosed(s);
  // Stopping the context makes run() return in the other thread; join would otherwise wait for the
  // server's loop.
  io.stop();
  t.join();

  // The search starts at 1 to pass over the status line of the HEAD answer at position 0.
  auto second = out.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << out;
  std::string first = out.substr(0, second);
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos) << first;
  // Ending in the blank line means no body followed the headers; a stray "hello" would sit at the
  // end of this part.
  EXPECT_TRUE(first.ends_with("\r\n\r\n")) << first;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello")) << out;
}

}  // namespace
}  // namespace web
