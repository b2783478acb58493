// Tests of the HTTP/1.1 server: keep-alive, deadlines, TCP and TLS.
#include "webserver/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "webserver/middleware.hpp"
#include "webserver/test_util.hpp"

namespace web {
namespace {

using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Answers with the decoded route parameter: the pipelined request for "/hello/b%20c" gets the body
// "hello b c".
asio::awaitable<void> hello(Context& ctx) {
  ctx.Text(http::status::ok, "text/plain", "hello " + std::string(ctx.Param("name")));
  co_return;
}

asio::awaitable<void> echoBody(Context& ctx) {
  ctx.Text(http::status::ok, "text/plain", ctx.Req().body());
  co_return;
}

// Returns without an answer, so the session's fallback replies: an empty 200 with Content-Length 0
// and a Date, which the pipelining test checks as its third response.
asio::awaitable<void> silent(Context&) {
  co_return;
}

// Takes the connection over and writes raw bytes itself.
asio::awaitable<void> takeOver(Context& ctx) {
  // Must be marked before the handler ends: the session looks at Hijacked() once the chain
  // returns, and otherwise would write an answer to the stream moved away below.
  ctx.Hijack(101);
  // Holds only over plain TCP; on a TLS connection the pointer is of another type and std::get
  // throws.
  auto* s = std::get<PlainStream*>(ctx.Stream());
  // The local stream now owns the socket, so the connection closes when this coroutine ends.
  PlainStream mine(std::move(*s));
  static constexpr std::string_view raw = "RAW";
  co_await asio::async_write(mine, asio::buffer(raw), asio::use_awaitable);
  mine.socket().shutdown(tcp::socket::shutdown_send);
}

// Takes the connection over and keeps it, with its place among the server's connections, after
// the request has ended.
struct Kept {
  Server* server = nullptr;
  std::optional<PlainStream> stream;
  std::shared_ptr<void> place;
  bool taken = false;
};
// Set up in Start before the server's thread runs, then touched only by tasks on that thread until
// TearDown has joined it. That order takes the place of a lock.
Kept kept;

// The moved stream keeps the socket open, while the held place keeps the connection counted. Both
// have to be reset before the server regards the slot as free.
asio::awaitable<void> keep(Context& ctx) {
  ctx.Hijack(101);
  kept.stream.emplace(std::move(*std::get<PlainStream*>(ctx.Stream())));
  kept.place = kept.server->HoldConnection();
  kept.taken = true;
  co_return;
}

// Runs a real server on its own thread, while the test body plays the client with blocking
// sockets. State shared with handlers is reached by posting to io_, so that it stays on the
// server's thread.
class Served : public ::testing::Test {
 protected:
  // An empty certDir leaves the server plain. A failed ASSERT returns from Start alone, possibly
  // before the thread exists, which is why TearDown asks joinable() first.
  void Start(Options opts = {}, std::string certDir = {}) {
    server_ = std::make_unique<Server>(io_.get_executor(), opts);
    server_->Routes().Add("GET", "/hello/:name", hello);
    server_->Routes().Add("POST", "/echo", echoBody);
    server_->Routes().Add("GET", "/silent", silent);
    server_->Routes().Add("GET", "/raw", takeOver);
    server_->Routes().Add("GET", "/keep", keep);
    kept.server = server_.get();
    if (!certDir.empty()) {
      ASSERT_EQ(server_->UseTls(certDir + "/cert.pem", certDir + "/key.pem"), "");
    }
    // Port 0 lets the kernel pick a free port, so that test runs side by side do not collide; the
    // chosen one is read back for Connect.
    ASSERT_EQ(server_->Listen("127.0.0.1:0"), "");
    port_ = server_->LocalPort();
    // Has to be queued before the thread starts: io_.run() returns as soon as it finds no work,
    // and the server would then never accept.
    asio::co_spawn(io_, server_->Run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Makes run() return although the accept loop and sessions are still waiting. The join must
    // follow before anything they use is cleared.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // Before the io_context the kept stream belongs to goes.
    kept.stream.reset();
    kept.place.reset();
    kept.taken = false;
  }

  // Blocking calls need no running io_context, so client_ only serves to construct the socket and
  // is never run.
  tcp::socket Connect() {
    tcp::socket s(client_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // Reads until the peer closes (each wait bounded).
  static std::string ReadAll(tcp::socket& s) { return web::test::RecvUntilClosed(s); }

  // Declared first and so destroyed last: the server and its acceptor use this context's executor
  // and must go before it.
  asio::io_context io_;
  asio::io_context client_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Four requests arrive in one write. The session keeps its buffer from one loop turn to the next,
// so bytes already read of the following request are parsed without waiting for more, and the
// answers come back in order.
TEST_F(Served, KeepAliveAndPipelining) {
  Start();
  auto s = Connect();
  asio::write(
      s,
      asio::buffer(std::string_view(
          "GET /hello/a HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /hello/b%20c HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")));
  // Shared by all four reads, since one read may already pull in the start of the next response; a
  // fresh buffer each time would lose those bytes.
  beast::flat_buffer buf;
  const char* bodies[] = {"hello a", "hello b c", "", "abc"};
  for (const char* want : bodies) {
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), want);
    EXPECT_FALSE(res[http::field::date].empty());
  }
  // The last request asked to close.
  char c;
  error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Each refused request gets a fixed answer written outside the middleware chain, and the session
// then closes. The client must still receive the status even when the server stopped reading
// midway.
TEST_F(Served, OversizedAndMalformedRequests) {
  Options opts;
  opts.headerLimit = 4096;
  opts.bodyLimit = 1000;
  Start(opts);
  // The two body cases take different ways past the limit of 1000: one declares 1001 bytes up
  // front, the other declares no total and sends a single chunk of hex 400, that is 1024 bytes.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"request line of a megabyte",
       "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"header block past the bound",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", 431},
      {"declared body past the bound",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'c'),
       413},
      {"chunked body past the bound",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'd') + "\r\n0\r\n\r\n",
       413},
      {"garbage", "HELLO THERE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because the server closes after such an answer.
    auto s = Connect();
    error_code ec;
    asio::write(s, asio::buffer(c.request), ec);  // the server may close before reading it all
    auto all = ReadAll(s);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // on a match, npos otherwise.
    EXPECT_EQ(all.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u)
        << c.name << ": " << all.substr(0, 80);
  }
  // A body at the bound is fine.
  auto s = Connect();
  // The limit is inclusive: 1000 bytes pass where 1001 gave 413. Connection: close lets ReadAll
  // finish without waiting for the idle deadline.
  asio::write(
      s, asio::buffer(
             "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
             std::string(1000, 'e')));
  EXPECT_EQ(ReadAll(s).rfind("HTTP/1.1 200", 0), 0u);
}

// Only the head is sent at first, so the server has to write its interim answer before it waits
// for the body.
TEST_F(Served, ExpectContinue) {
  Start();
  auto s = Connect();
  asio::write(
      s,
      asio::buffer(std::string_view(
          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n")));
  char buf[64];
  // Nothing but the 25 bytes of the interim answer can be waiting here, as the final one depends
  // on a body not yet sent.
  auto n = s.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string_view("ok")));
  beast::flat_buffer fb;
  http::response<http::string_body> res;
  http::read(s, fb, res);
  EXPECT_EQ(res.body(), "ok");
}

TEST_F(Served, Http10ClosesAndHijackedConnectionsAreLeftAlone) {
  Start();
  auto s = Connect();
  // HTTP/1.0 without a keep-alive header means close, so ReadAll ends by itself. The answer
  // carries the request's version.
  asio::write(s, asio::buffer(std::string_view("GET /hello/x HTTP/1.0\r\n\r\n")));
  auto all = ReadAll(s);
  EXPECT_EQ(all.rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_NE(all.find("hello x"), std::string::npos);

  auto r = Connect();
  asio::write(r, asio::buffer(std::string_view("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The exact match shows that the session adds no status line or headers of its own after a
  // takeover.
  EXPECT_EQ(ReadAll(r), "RAW");
}

// With a bound of one, the only place stays taken after the handler's request is over, for as long
// as the shared pointer from HoldConnection lives.
TEST_F(Served, AConnectionKeptAfterItsRequestCountsAgainstTheBound) {
  Options opts;
  opts.maxConnections = 1;
  Start(opts);
  auto held = Connect();
  asio::write(held, asio::buffer(std::string_view("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Wait until its request is over (the handler ran; the session ends in the same turn).
  bool taken = false;
  // Polls up to 500 times with 10 ms between, about five seconds. The flag is read by a task on
  // the server's thread and handed over through the future, so the two threads never touch it at
  // once.
  for (int i = 0; i < 500 && !taken; ++i) {
    std::promise<bool> p;
    asio::post(io_, [&] { p.set_value(kept.taken); });
    taken = p.get_future().get();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(taken);
  // The connection lives on in its place: a further one is refused.
  auto s1 = Connect();
  error_code ec;
  // The error is collected but not checked: the server may have closed the connection before the
  // request is written.
  asio::write(s1,
              asio::buffer(std::string_view(
                  "GET /hello/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              ec);
  const std::string refused = ReadAll(s1);
  // A refused connection is closed without any HTTP answer.
  EXPECT_EQ(refused, "");
  // Once the place is given back, connections are served again.
  std::promise<void> released;
  // The stream belongs to the server's io_context, so it is dropped on that thread. Waiting for
  // the promise makes sure the place is free before the next connect.
  asio::post(io_, [&] {
    kept.stream.reset();
    kept.place.reset();
    released.set_value();
  });
  released.get_future().wait();
  auto s = Connect();
  asio::write(s, asio::buffer(std::string_view(
                     "GET /hello/y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_NE(ReadAll(s).find("hello y"), std::string::npos);
}

// The client sends nothing, so the wait for a first byte runs into the one-second deadline, and
// the session ends without writing an answer.
TEST_F(Served, IdleConnectionsAreClosed) {
  Options opts;
  opts.idleTimeout = std::chrono::seconds(1);
  Start(opts);
  auto s = Connect();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Every second connection sends half a request line, which leaves 250 sessions inside the header
// read and 250 waiting for a first byte. Dropping them all at once must not keep a later client
// from being served.
TEST_F(Served, ManyConnectionsOpenedAndDropped) {
  Start();
  std::vector<tcp::socket> socks;
  for (int i = 0; i < 500; ++i) socks.push_back(Connect());
  for (std::size_t i = 0; i < socks.size(); i += 2)
    asio::write(socks[i], asio::buffer(std::string_view("GET /hel")));
  socks.clear();
  auto s = Connect();
  asio::write(s, asio::buffer(std::string_view(
                     "GET /hello/z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_NE(ReadAll(s).find("hello z"), std::string::npos);
}

TEST(Listen, ErrorsAreReportedAsText) {
  asio::io_context io;
  Server a(io.get_executor());
  ASSERT_EQ(a.Listen("127.0.0.1:0"), "");
  // The first server still holds its port, so binding the same one fails.
  Server b(io.get_executor());
  auto port = std::to_string(a.LocalPort());
  auto err = b.Listen("127.0.0.1:" + port);
  // Compared only up to "bind: ", because the rest is the system's own error text.
  EXPECT_EQ(err.rfind("listen tcp 127.0.0.1:" + port + ": bind: ", 0), 0u) << err;
  EXPECT_EQ(b.Listen(":70000"), "listen tcp :70000: invalid port");
  EXPECT_EQ(b.Listen("nocolon"), "listen tcp nocolon: missing port in address");
  Server c(io.get_executor());
  // Without a host the server listens on the IPv6 wildcard, hence the "[::]" in the address.
  ASSERT_EQ(c.Listen(":0"), "");
  EXPECT_EQ(c.LocalAddress().rfind("[::]:", 0), 0u) << c.LocalAddress();
}

// Adds a temporary directory with a matching pair, cert.pem and key.pem, and a foreign key,
// other.pem. It needs the openssl command on the path.
class Tls : public Served {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("web_tls_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The certificate goes to /dev/null; only the key is kept, to be paired with the wrong
    // certificate.
    cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout " +
          (dir_ / "other.pem").string() + " -out /dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    Served::TearDown();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(Tls, ServesHttp11AndOffersOnlyItWhenHttp2IsOff) {
  Options opts;
  opts.http2.enabled = false;
  Start(opts, dir_.string());
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> s(Connect(), cctx);
  // The ALPN wire format puts a length byte before each name: 2 and "h2", then 8 and "http/1.1",
  // 12 bytes in all. The -1 leaves out the literal's closing zero, which would count as another
  // entry.
  static const unsigned char protos[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(s.native_handle(), protos, sizeof protos - 1);
  s.handshake(asio::ssl::stream_base::client);
  const unsigned char* sel = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &sel, &len);
  // The selected name points into OpenSSL's memory and has no closing zero, so its length must be
  // passed along.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sel), len), "http/1.1");
  http::request<http::empty_body> req{http::verb::get, "/hello/tls", 11};
  req.set(http::field::host, "x");
  http::write(s, req);
  beast::flat_buffer fb;
  http::response<http::string_body> res;
  http::read(s, fb, res);
  EXPECT_EQ(res.body(), "hello tls");
}

TEST_F(Tls, BadKeyPairsAreRefused) {
  asio::io_context io;
  Server s(io.get_executor());
  const std::string d = dir_.string();
  EXPECT_EQ(s.UseTls(d + "/missing.pem", d + "/key.pem"),
            "open " + d + "/missing.pem: No such file or directory");
  EXPECT_EQ(s.UseTls(d + "/cert.pem", d + "/missing.pem"),
            "open " + d + "/missing.pem: No such file or directory");
  EXPECT_EQ(s.UseTls(d + "/cert.pem", d + "/other.pem"),
            "tls: private key does not match public key");
  // A key file in place of the certificate fails while loading; only the failure is checked, as
  // the text comes from OpenSSL.
  EXPECT_NE(s.UseTls(d + "/key.pem", d + "/key.pem"), "");
  // The same server accepts a good pair after four refusals, since a failed UseTls stores nothing.
  EXPECT_EQ(s.UseTls(d + "/cert.pem", d + "/key.pem"), "");
}

}  // namespace
}  // namespace web
