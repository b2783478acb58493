// Tests of HTTP/2 on TLS: framing, bounds, floods, deadlines.
#include "webserver/http2_session.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/vektest.hpp"
#include "webserver/http_date.hpp"
#include "webserver/middleware.hpp"
#include "webserver/static_files.hpp"

namespace web {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- ALPN choice ---------------------------------------------------------------------------

std::vector<unsigned char> alpnList(std::initializer_list<std::string_view> names) {
  std::vector<unsigned char> out;
  for (auto n : names) {
    // ALPN's wire form puts one length byte before each name: h2 becomes the bytes 2, 'h', '2'. A
    // test name must therefore stay below 256 bytes.
    out.push_back(static_cast<unsigned char>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Calls SelectAlpn directly, without a server. The order of the client's list must not matter:
// http/1.1 is only remembered while the scan goes on looking for h2.
TEST(Alpn, PicksH2WhenOfferedAndAllowedElseHttp11) {
  struct Case {
    std::vector<unsigned char> offered;
    bool allowH2;
    std::string_view want;
  } cases[] = {
      {alpnList({"h2", "http/1.1"}), true, "h2"},
      {alpnList({"http/1.1", "h2"}), true, "h2"},
      {alpnList({"h2"}), true, "h2"},
      {alpnList({"h2", "http/1.1"}), false, "http/1.1"},
      {alpnList({"h2"}), false, ""},
      {alpnList({"spdy/3", "http/1.1"}), true, "http/1.1"},
      {alpnList({"h2c", "h3", "http/1.0"}), true, ""},
      {{}, true, ""},
      // A length that runs past the end: what came before it still counts, nothing after.
      {[] {
         auto v = alpnList({"http/1.1"});
         // The list is now 11 bytes long: 9 for http/1.1, then this length and one letter. At i =
         // 9 the name would end at 9 + 1 + 9 = 19, so the scan stops and returns the name it had
         // remembered.
         v.push_back(9);
         v.push_back('h');
         return v;
       }(),
       true, "http/1.1"},
      {[] {
         // A zero length is not valid ALPN and stops the scan at once, so the h2 behind it is not
         // found.
         auto v = std::vector<unsigned char>{0};
         auto h = alpnList({"h2"});
         v.insert(v.end(), h.begin(), h.end());
         return v;
       }(),
       true, ""},
  };
  for (const auto& c : cases) {
    auto got = SelectAlpn(c.offered, c.allowH2);
    EXPECT_EQ(got, c.want) << std::string(c.offered.begin(), c.offered.end());
    if (!got.empty()) {
      // The result has to be a view into the offered bytes, as the header promises, so both of its
      // ends are checked against the input's bounds.
      EXPECT_GE(reinterpret_cast<const unsigned char*>(got.data()), c.offered.data());
      EXPECT_LE(reinterpret_cast<const unsigned char*>(got.data() + got.size()),
                c.offered.data() + c.offered.size());
    }
  }
}

// ---- Raw HTTP/2 peer for inputs no well-behaved client sends -------------------------------

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame types as numbered on the wire. They are written out here because the tests build frames by
// hand, without an nghttp2 session.
enum : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  PRIORITY = 2,
  RST_STREAM = 3,
  SETTINGS = 4,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9
};
// END_STREAM and ACK are the same bit; the frame type decides which is meant. HEADERS and DATA
// have the first, SETTINGS and PING the second.
enum : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

// A decoded header block. :status goes to its own member, and the multimap keeps repeated fields,
// so a test can count them.
struct Fields {
  int status = 0;
  std::multimap<std::string, std::string> headers;
};

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  Fields fields;                // HEADERS, decoded
  std::uint32_t Code() const {  // RST_STREAM's, or GOAWAY's error code
    // A GOAWAY payload starts with the last stream id, four bytes, and has the error code after
    // it; in RST_STREAM the code is the whole payload.
    const std::size_t at = type == GOAWAY ? 4 : 0;
    // A payload too short to hold a code gives a value that equals none of the codes the tests
    // expect.
    if (payload.size() < at + 4) return 0xffffffff;
    auto b = [&](std::size_t i) {
      // The detour over unsigned char matters where char is signed: a byte of 0x80 or more would
      // otherwise widen to a negative number and spoil the bits above it.
      return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
};

// Four bytes, most significant first, as HTTP/2 writes its integers: 8 becomes 00 00 00 08.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Writes an HPACK integer: values below the prefix maximum fit the first byte, others fill the
// prefix and continue in groups of seven bits, lowest first. With 7 bits, 20480 gives 7f, leaves
// 20353, and goes on as 81 9f 01: 127 + 1 + 31 * 128 + 1 * 16384 = 20480.
void hpackInt(std::string& out, std::uint64_t v, int prefixBits, std::uint8_t first) {
  const std::uint64_t max = (1u << prefixBits) - 1;
  // Strictly below: a value equal to the maximum needs a second byte, so 127 is written as 7f 00.
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Header fields as HPACK literals without indexing (no table state to keep in step).
std::string hpack(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [n, v] : fields) {
    // A zero byte announces a literal field with a literal name that is not added to the table.
    // The lengths that follow keep their top bit clear, which means plain text and not Huffman
    // code.
    out.push_back(0);
    hpackInt(out, n.size(), 7, 0);
    out += n;
    hpackInt(out, v.size(), 7, 0);
    out += v;
  }
  return out;
}

// What Await collects for one stream. With reset set, the other members hold whatever had arrived
// before the reset.
struct Answer2 {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::optional<std::uint32_t> reset;  // RST_STREAM instead of (the end of) an answer
};

// A TLS client that sends frames exactly as given, valid or not, and reads the server's frames one
// at a time. It has its own io_context, run only inside bounded(), so nothing is read or written
// between calls. Header blocks must pass through Read in the order they arrive, since the HPACK
// decoder keeps state for the whole connection.
class RawH2 {
 public:
  // No verify mode is set, so the handshake accepts the self-signed certificate of the fixture. A
  // failed connect or handshake throws and so fails the test.
  explicit RawH2(unsigned short port) : ctx_(asio::ssl::context::tls_client), s_(io_, ctx_) {
    s_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};
    // Bounds the handshake's blocking reads and writes; frames go through bounded() instead.
    ::setsockopt(s_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s_.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    static const unsigned char protos[] = "\x02h2";
    // The array ends in a NUL that does not belong to the list, hence sizeof minus one.
    SSL_set_alpn_protos(s_.native_handle(), protos, sizeof protos - 1);
    s_.handshake(asio::ssl::stream_base::client);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~RawH2() { nghttp2_hd_inflate_del(inflater_); }

  bool Negotiated() { return NegotiatedAs() == "h2"; }
  std::string NegotiatedAs() {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s_.native_handle(), &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  // True when every byte was written within the time limit. A false is not always a failure: the
  // flood tests stop sending on it, because the server may close while they still write.
  bool Send(std::string_view bytes) {
    return !bounded([&](auto done) { asio::async_write(s_, asio::buffer(bytes), done); });
  }
  static std::string FrameBytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                std::string_view payload) {
    // The length field has three bytes, so the size is shifted up and the fourth byte cut off: a
    // payload of 6 gives 00 00 06 00, of which 00 00 06 is kept.
    std::string f = be32(static_cast<std::uint32_t>(payload.size()) << 8).substr(0, 3);
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    f += be32(stream);
    f += payload;
    return f;
  }
  bool SendFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                 std::string_view payload = {}) {
    return Send(FrameBytes(type, flags, stream, payload));
  }
  // Preface, our (optionally non-empty) SETTINGS and the acknowledgement of the server's.
  bool Start(std::string settings = {}) {
    // The acknowledgement goes out without waiting for the server's SETTINGS, which SetUpSession
    // queues before anything is read. It also satisfies the settings deadline, so later delays in
    // a test are not taken for a silent client.
    return Send(std::string(preface) + FrameBytes(SETTINGS, 0, 0, settings) +
                FrameBytes(SETTINGS, ACK, 0, {}));
  }
  // The four pseudo-header fields come first, as HTTP/2 demands, so tests add ordinary fields by
  // appending to the result.
  static std::vector<std::pair<std::string, std::string>> Get(std::string path) {
    return {{":method", "GET"},
            {":scheme", "https"},
            {":authority", "localhost"},
            {":path", std::move(path)}};
  }
  // Sends the block in a single HEADERS frame, so it must fit the 16384 bytes a frame may have by
  // default; longer blocks are split by hand with CONTINUATION. The stream ids of a client are odd
  // and must grow on a connection. With end false the request stays open for DATA.
  bool Request(std::uint32_t stream, const std::vector<std::pair<std::string, std::string>>& fields,
               bool end = true) {
    return SendFrame(HEADERS, END_HEADERS | (end ? END_STREAM : 0), stream, hpack(fields));
  }

  // The next frame; absent once the connection has ended (or nothing came for 5 s).
  std::optional<Frame> Read() {
    // Each frame begins with nine bytes: three of length, one of type, one of flags and four of
    // stream id.
    char head[9];
    if (bounded([&](auto done) { asio::async_read(s_, asio::buffer(head), done); }))
      return std::nullopt;
    Frame f;
    const std::size_t len = static_cast<unsigned char>(head[0]) << 16 |
                            static_cast<unsigned char>(head[1]) << 8 |
                            static_cast<unsigned char>(head[2]);
    f.type = static_cast<std::uint8_t>(head[3]);
    f.flags = static_cast<std::uint8_t>(head[4]);
    // The mask removes the top bit of the id, which is reserved and has no meaning on receipt.
    f.stream = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[5])) << 24 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(head[6])) << 16 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(head[7])) << 8 |
                static_cast<unsigned char>(head[8])) &
               0x7fffffff;
    f.payload.resize(len);
    if (bounded([&](auto done) { asio::async_read(s_, asio::buffer(f.payload), done); }))
      return std::nullopt;
    // Every header block goes through the decoder, read or not, to keep its table in step.
    if (f.type == HEADERS) Inflate(f.payload, f.fields);
    // The connection window is given back for all data, as any client does; stream windows are not.
    if (f.type == DATA && !f.payload.empty())
      SendFrame(WINDOW_UPDATE, 0, 0, be32(static_cast<std::uint32_t>(f.payload.size())));
    return f;
  }

  // Reads until GOAWAY and the end of the connection; the GOAWAY's error code, absent when the
  // connection ended without one. Frames before it are skipped (at most `limit`).
  std::optional<std::uint32_t> GoawayThenClose(int limit = 100000) {
    std::optional<std::uint32_t> code;
    for (int i = 0; i < limit; ++i) {
      auto f = Read();
      // Read also gives nothing after 5 s of silence, so a server that sends GOAWAY but leaves the
      // connection open yields the same code, only later.
      if (!f) return code;
      if (f->type == GOAWAY) code = f->Code();
    }
    // Reaching the limit counts as failure even if a GOAWAY was seen, since the connection never
    // ended.
    return std::nullopt;
  }

  // Frames of `stream` up to its end: the answer, decoded.
  Answer2 Await(std::uint32_t stream, int limit = 10000) {
    Answer2 a;
    for (int i = 0; i < limit; ++i) {
      auto f = Read();
      if (!f)
        throw std::runtime_error("connection ended while awaiting stream " +
                                 std::to_string(stream));
      // A GOAWAY throws, so a test that expects the connection to end has to use GoawayThenClose.
      if (f->type == GOAWAY) throw std::runtime_error("GOAWAY " + std::to_string(f->Code()));
      // Frames of other streams are thrown away, not kept. A test with several open streams must
      // await them in an order in which no answer it still needs comes earlier.
      if (f->stream != stream) continue;
      if (f->type == HEADERS) {
        a.status = f->fields.status;
        a.headers = f->fields.headers;
      }
      if (f->type == DATA) {
        a.body += f->payload;
        // Read refills only the connection window. The stream's window is refilled here, so a body
        // larger than the initial window keeps flowing while it is awaited.
        if (!f->payload.empty())
          SendFrame(WINDOW_UPDATE, 0, stream, be32(static_cast<std::uint32_t>(f->payload.size())));
      }
      if (f->type == RST_STREAM) {
        // A reset is returned, not thrown, because several tests check its code, along with a
        // status that came before it.
        a.reset = f->Code();
        return a;
      }
      // The same bit on HEADERS or DATA ends the answer, so one without a body ends at its HEADERS
      // frame.
      if (f->flags & END_STREAM) return a;
    }
    throw std::runtime_error("no end of stream");
  }

  // Decodes one complete block in a loop, as the decoder hands out at most one field per call. It
  // takes the whole payload as HPACK, so it relies on HEADERS frames from the server without
  // padding and not continued in another frame.
  void Inflate(const std::string& block, Fields& a) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) throw std::runtime_error("bad header block");
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        // The decoder owns the memory behind nv and may reuse it in the next call, so name and
        // value are copied at once.
        std::string name(reinterpret_cast<char*>(nv.name), nv.namelen),
            value(reinterpret_cast<char*>(nv.value), nv.valuelen);
        if (name == ":status")
          a.status = std::stoi(value);
        else
          a.headers.emplace(name, value);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Required by nghttp2 after each finished block, before the decoder may start on the next
        // one.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // Ends the loop when the input is used up and the last call gave no field, where further
      // calls would make no progress.
      if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
    }
  }

 private:
  // Runs one read or write for at most 5 s; a blocking one would wait on for a server that never
  // answers. On time-out the connection is closed and the operation's end awaited.
  template <class Start>
  error_code bounded(Start start) {
    std::optional<error_code> result;
    // The handler writes to a local variable, so this function must not return while the operation
    // is pending.
    start([&result](error_code ec, std::size_t) { result = ec; });
    // An io_context that ran out of work stays stopped; without the restart the next run would
    // return at once and look like a time-out.
    io_.restart();
    // Returns as soon as the operation completes, since nothing else is queued here; the 5 s are
    // spent only on a server that hangs.
    io_.run_for(std::chrono::seconds(5));
    if (result) return *result;
    error_code ignored;
    // Closing the socket aborts the operation, and the run below delivers its handler while result
    // still exists. The connection cannot be used afterwards, so later calls fail too.
    s_.next_layer().close(ignored);
    io_.restart();
    io_.run();
    return asio::error::timed_out;
  }
  // The order of these members matters: the stream is built from the context and the TLS settings,
  // so both must be constructed before it and destroyed after it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> s_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// ---- Served fixture: the real chain on a TLS port -------------------------------------------

asio::awaitable<void> echo(Context& ctx) {
  std::string out = ctx.Req().body();
  ctx.Text(http::status::ok, "text/plain", out);
  co_return;
}

// Shows the request as a handler sees it, after Dispatch has rebuilt host and cookie from the
// HTTP/2 fields. A missing field appears as an empty value.
asio::awaitable<void> showHeaders(Context& ctx) {
  const auto& r = ctx.Req();
  ctx.Text(http::status::ok, "text/plain",
           fmt::format("host={}|cookie={}|method={}|target={}", std::string(r[http::field::host]),
                       std::string(r[http::field::cookie]), std::string(r.method_string()),
                       std::string(r.target())));
  co_return;
}

asio::awaitable<void> fault(Context&) {
  throw std::runtime_error("handler fault");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // plain call, not the awaited handler.
  co_return;
}

asio::awaitable<void> noStream(Context& ctx) {
  auto s = ctx.Stream();
  // Stream() gives a variant of pointers, so the null test has to visit whichever kind it holds.
  // runStream builds the Context with a null TLS stream.
  const bool none = std::visit([](auto* p) { return p == nullptr; }, s);
  ctx.Text(http::status::ok, "text/plain", none ? "none" : "some");
  co_return;
}

// Answers with three connection-specific fields and one ordinary one, to show that Conn::Submit
// drops the former and keeps the latter.
asio::awaitable<void> hopHeaders(Context& ctx) {
  Response res{http::status::ok, ctx.Req().version()};
  res.set(http::field::connection, "close");
  res.set(http::field::keep_alive, "timeout=5");
  res.set(http::field::upgrade, "nothing");
  res.set("X-Kept", "yes");
  res.body() = Body::value_type(std::string("hop"));
  res.prepare_payload();
  ctx.Reply(std::move(res));
  co_return;
}

asio::awaitable<void> slow(Context& ctx) {
  // The wait keeps the request in progress for 300 ms, so that a reset can reach it while its
  // handler still runs.
  asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
  co_await t.async_wait(asio::use_awaitable);
  ctx.Text(http::status::ok, "text/plain", "slow");
}

// 8 MiB of bytes from a fixed seed: each call gives the same content, so the file written by the
// fixture can be compared with a second copy. Varied bytes also show misplaced pieces, which a
// file of zeros would hide.
std::string bigContent() {
  std::string s(8 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

int openFds() {
  // The count includes the two dot entries and the descriptor of the listing itself. These are the
  // same each time, so only the difference of two counts means anything.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Holds what the served tests share. The certificate and the files are made once for the suite and
// live in a static directory, while the server, its io_context and its thread are new for each
// test. A test calls Start itself, which lets it choose the options first.
class H2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vektest::TempDir();
    auto gen = vektest::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                             "/CN=localhost", "-keyout", (dir_->path() / "key.pem").string(),
                             "-out", (dir_->path() / "cert.pem").string()});
    ASSERT_EQ(gen.status, 0) << gen.err;
    fs::create_directories(dir_->path() / "www" / "sub");
    dir_->Write("www/index.html", "<p>home</p>");
    dir_->Write("www/style.css", "body { color: red }");
    dir_->Write("www/sub/index.html", "<p>sub</p>");
    // The length is given as 8 bytes of signature and 4 dots, 12 in all. The name has no
    // extension, so the type must come from the content.
    dir_->Write("www/magic", std::string("\x89PNG\r\n\x1A\n....", 12));
    dir_->Write("www/big.bin", bigContent());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Size limits low enough to be crossed cheaply, and deadlines of 30 s so that none fires in
  // tests that are not about time.
  static Options Small() {
    Options o;
    o.headerLimit = 16 * 1024;
    o.bodyLimit = 1 << 20;
    o.idleTimeout = 30s;
    o.readTimeout = 30s;
    o.writeTimeout = 30s;
    return o;
  }

  void Start(Options opts = Small(), bool recover = true) {
    server_ = std::make_unique<Server>(io_.get_executor(), opts);
    // Without this layer an exception of a handler passes through the chain and reaches runStream,
    // which is what the fault test needs.
    if (recover) server_->Use(Recover);
    server_->Use(RequestLog);
    server_->Use(Cors());
    const std::string www = (dir_->path() / "www").string();
    server_->Routes().Add("GET", "/", StaticFiles(www));
    server_->Routes().Add("GET", "/*", StaticFiles(www));
    server_->Routes().Add("POST", "/echo", echo);
    server_->Routes().Add("GET", "/headers", showHeaders);
    server_->Routes().Add("GET", "/fault", fault);
    server_->Routes().Add("GET", "/nostream", noStream);
    server_->Routes().Add("GET", "/hop", hopHeaders);
    server_->Routes().Add("GET", "/slow", slow);
    ASSERT_EQ(server_->UseTls(Cert(), (dir_->path() / "key.pem").string()), "");
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // is read back just below.
    ASSERT_EQ(server_->Listen("127.0.0.1:0"), "");
    port_ = server_->LocalPort();
    asio::co_spawn(io_, server_->Run(), asio::detached);
    // One thread runs the whole server, so its coroutines do not run at the same time. It starts
    // last, after the setup above is finished.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The thread has to be joined before the members go: it runs io_, and a thread still joinable
    // at its destruction would end the process.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  static std::string Cert() { return (dir_->path() / "cert.pem").string(); }
  std::string Url(std::string_view path) const {
    return fmt::format("https://localhost:{}{}", port_, path);
  }

  vektest::RunResult Curl(std::vector<std::string> args) const {
    // --resolve sends localhost to the loopback address, so the name in the URL fits the
    // certificate that --cacert makes curl accept. curl gives up after 20 s, before the 30 s limit
    // on the process.
    std::vector<std::string> argv{
        "/usr/bin/curl", "-s",   "--max-time", "20",
        "--cacert",      Cert(), "--resolve",  fmt::format("localhost:{}:127.0.0.1", port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return vektest::Run(argv, 30s);
  }

  static vektest::TempDir* dir_;
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

vektest::TempDir* H2::dir_ = nullptr;

// An answer as curl shows it with -i: status, header fields (names in lower case), body.
struct Shown {
  std::string version;
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& n) const {
    auto it = headers.find(n);
    // A missing field reads as empty, which is how the case tables express that a field must be
    // absent.
    return it == headers.end() ? "" : it->second;
  }
};

// Splits at the first blank line: above it the status line and the fields, below it the body,
// unchanged.
Shown parseShown(const std::string& out) {
  Shown s;
  auto end = out.find("\r\n\r\n");
  std::string head = out.substr(0, end);
  s.body = end == std::string::npos ? "" : out.substr(end + 4);
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  first >> s.version >> s.status;
  while (std::getline(in, line)) {
    // getline cuts at the line feed only, so the carriage return before it is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    // HTTP/2 sends names in lower case and HTTP/1.1 as the server wrote them; folding them lets
    // one table of expectations serve both.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.headers.emplace(n, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return s;
}

TEST_F(H2, AlpnChoosesH2OrHttp11OnTheSamePort) {
  Start();
  // The body goes to /dev/null, so the output is just the version curl reports, 2 or 1.1.
  auto h2 = Curl({"--http2", "-o", "/dev/null", "-w", "%{http_version}", Url("/")});
  EXPECT_EQ(h2.out, "2") << h2.err;
  auto h1 = Curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_version}", Url("/")});
  EXPECT_EQ(h1.out, "1.1") << h1.err;
  // A client without ALPN gets HTTP/1.1.
  auto none = Curl({"--no-alpn", "-o", "/dev/null", "-w", "%{http_version}", Url("/")});
  EXPECT_EQ(none.out, "1.1") << none.err;
}

TEST_F(H2, Http2CanBeSwitchedOff) {
  Options o = Small();
  o.http2.enabled = false;
  Start(o);
  auto r = Curl({"--http2", "-o", "/dev/null", "-w", "%{http_version}", Url("/")});
  EXPECT_EQ(r.out, "1.1") << r.err;
}

// Every answer of the chain is the same over both protocols: static files, their types and
// validators, conditional and range requests, error bodies, CORS.
TEST_F(H2, SameAnswersAsHttp11) {
  Start();
  // The expected date comes from the file itself, reduced to whole seconds because an HTTP date
  // has no finer unit.
  const std::string lastModified =
      HttpDate(std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(
          std::chrono::file_clock::to_sys(fs::last_write_time(dir_->path() / "www/style.css")))));
  // Lengths can be checked by hand: style.css has 19 bytes, and bytes 2 to 5 of it are the four
  // characters "dy {". The 405 body has 33 bytes, its line feed included, which HEAD announces
  // without sending them.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> headers;  // expected values ("" = must be absent)
    std::optional<std::string> body;
  } cases[] = {
      {"index",
       {Url("/")},
       200,
       {{"content-type", "text/html; charset=utf-8"},
        {"access-control-allow-origin", "*"},
        {"vary", "Origin"}},
       "<p>home</p>"},
      {"directory index",
       {Url("/sub/")},
       200,
       {{"content-type", "text/html; charset=utf-8"}},
       "<p>sub</p>"},
      {"type by name",
       {Url("/style.css")},
       200,
       {{"content-type", "text/css; charset=utf-8"},
        {"accept-ranges", "bytes"},
        {"last-modified", lastModified},
        {"content-length", "19"}},
       "body { color: red }"},
      {"type by content",
       {Url("/magic")},
       200,
       {{"content-type", "image/png"}},
       std::string("\x89PNG\r\n\x1A\n....", 12)},
      {"escape below the root",
       {"--path-as-is", Url("/../style.css")},
       200,
       {},
       "body { color: red }"},
      {"missing file",
       {Url("/nope")},
       404,
       {{"content-type", "application/json; charset=UTF-8"}},
       "{\"message\":\"Not Found\"}\n"},
      {"other method",
       {"-X", "POST", Url("/")},
       405,
       {{"content-type", "application/json; charset=UTF-8"}},
       "{\"message\":\"Method Not Allowed\"}\n"},
      {"preflight",
       {"-X", "OPTIONS", "-H", "Access-Control-Request-Headers: X-A", Url("/anything")},
       204,
       {{"access-control-allow-methods", "GET,HEAD,PUT,POST,DELETE"},
        {"access-control-allow-headers", "X-A"},
        {"access-control-allow-origin", "*"}},
       ""},
      {"not modified",
       {"-H",
        "If-Modified-Since: " + HttpDate(std::chrono::system_clock::now() + std::chrono::hours(24)),
        Url("/style.css")},
       304,
       {{"last-modified", lastModified}},
       ""},
      {"one range",
       {"-H", "Range: bytes=2-5", Url("/style.css")},
       206,
       {{"content-range", "bytes 2-5/19"}, {"content-length", "4"}},
       "dy {"},
      {"range past the end",
       {"-H", "Range: bytes=99-", Url("/style.css")},
       416,
       {{"content-range", "bytes */19"}},
       "{\"message\":\"Requested Range Not Satisfiable\"}\n"},
      // HEAD: the headers and length of the GET answer, no body.
      {"head on a route for GET alone",
       {"-I", Url("/style.css")},
       405,
       {{"content-length", "33"}, {"content-type", "application/json; charset=UTF-8"}},
       ""},
      {"handler fault", {Url("/fault")}, 500, {}, "{\"message\":\"Internal Server Error\"}\n"},
  };
  for (const auto& c : cases) {
    // Both protocols are held to the same expectations, so a difference between them fails under
    // the protocol's name.
    for (std::string proto : {"--http2", "--http1.1"}) {
      std::vector<std::string> args{proto, "-i"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = Curl(args);
      ASSERT_EQ(r.status, 0) << c.name << " " << proto << ": " << r.err;
      auto s = parseShown(r.out);
      EXPECT_EQ(s.version, proto == "--http2" ? "HTTP/2" : "HTTP/1.1") << c.name;
      EXPECT_EQ(s.status, c.status) << c.name << " " << proto;
      for (const auto& [n, v] : c.headers)
        EXPECT_EQ(s.Header(n), v) << c.name << " " << proto << " " << n;
      // On HTTP/2, Submit adds the date when the chain has not set one.
      EXPECT_FALSE(s.Header("date").empty()) << c.name << " " << proto;
      if (c.body) {
        EXPECT_EQ(s.body, *c.body) << c.name << " " << proto;
      }
    }
  }
}

TEST_F(H2, SeveralRangesAsMultipart) {
  Start();
  auto r = Curl({"--http2", "-i", "-H", "Range: bytes=0-1,5-6", Url("/style.css")});
  auto s = parseShown(r.out);
  EXPECT_EQ(s.status, 206);
  // rfind with position 0 matches only at the start, so this tests a prefix; the boundary itself
  // may be anything.
  EXPECT_EQ(s.Header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(
      s.body.find(
          "Content-Range: bytes 0-1/19\r\nContent-Type: text/css; charset=utf-8\r\n\r\nbo\r\n"),
      std::string::npos)
      << s.body;
  EXPECT_NE(
      s.body.find(
          "Content-Range: bytes 5-6/19\r\nContent-Type: text/css; charset=utf-8\r\n\r\n{ \r\n"),
      std::string::npos)
      << s.body;
  // The length must cover the whole multipart body with its boundaries and part headers, not just
  // the four bytes of file content.
  EXPECT_EQ(std::to_string(s.body.size()), s.Header("content-length"));
}

// One request-log line per stream, several streams on one connection.
TEST_F(H2, RequestLogLinePerStream) {
  Start();
  // Capturing begins after Start, so the log lines of the four requests are what the counts below
  // work on.
  testing::internal::CaptureStdout();
  auto r = vektest::Run({"/usr/bin/nghttp", "-n", "--no-verify-peer", Url("/style.css?n=1"),
                         Url("/style.css?n=2"), Url("/nope?n=3"), Url("/sub/?n=4")},
                        30s);
  std::string out;
  // The lines are written when each stream's chain ends, which is before the answer is sent.
  out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 0) << r.err;
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"method\":\"GET\""), 4u) << out;
  EXPECT_EQ(count("\"uri\":\"/style.css?n=1\""), 1u) << out;
  EXPECT_EQ(count("\"uri\":\"/style.css?n=2\""), 1u) << out;
  EXPECT_EQ(count("\"uri\":\"/nope?n=3\",\"user_agent\":\"nghttp2/"), 1u) << out;
  EXPECT_NE(out.find("\"status\":404,\"error\":\"code=404, message=Not Found\""), std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("\"remote_ip\":\"127.0.0.1\",\"host\":\"localhost:{}\"", port_)),
            std::string::npos)
      << out;
  // 19 is the size of style.css: the log counts the bytes of the body.
  EXPECT_NE(out.find("\"bytes_in\":0,\"bytes_out\":19}"), std::string::npos) << out;
}

// Large files arrive whole through the flow-control windows, small ones or the default.
TEST_F(H2, LargeFileThroughFlowControl) {
  Start();
  const auto want = bigContent();
  vektest::TempDir out;
  auto viaCurl = Curl({"--http2", "-o", (out.path() / "a").string(), "-w",
                       "%{http_version} %{http_code}", Url("/big.bin")});
  EXPECT_EQ(viaCurl.out, "2 200") << viaCurl.err;
  // nghttp with 64 KiB stream and connection windows, two streams of the file at once.
  auto viaNghttp = vektest::Run(
      {"/usr/bin/nghttp", "--no-verify-peer", "-w", "16", "-W", "16", "-m", "2", Url("/big.bin")},
      60s);
  EXPECT_EQ(viaNghttp.status, 0) << viaNghttp.err;
  std::ifstream f(out.path() / "a", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  // A plain truth test, so that a failure prints the size and not 8 MiB of binary data.
  EXPECT_TRUE(got == want) << "curl got " << got.size() << " bytes";
  // The file is requested twice, so the output must be 2 * 8388608 = 16777216 bytes. The next
  // check compares the first half with the file's content.
  EXPECT_EQ(viaNghttp.out.size(), 2 * want.size());
  EXPECT_TRUE(viaNghttp.out.substr(0, want.size()) == want);
}

TEST_F(H2, RequestBodiesAndTheirBound) {
  Start();
  vektest::TempDir in;
  std::string body(300 * 1024, 'x');
  // A letter at every 97th byte breaks the run of x, so lost or swapped pieces show up: index 0
  // gets 'a', index 97 gets 't', as 97 % 26 is 19.
  for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  auto small = in.Write("small", body);
  // One byte above the bodyLimit of 1048576, the smallest body that must be refused.
  auto large = in.Write("large", std::string((1 << 20) + 1, 'y'));
  auto r = Curl({"--http2", "--data-binary", "@" + small.string(), Url("/echo")});
  EXPECT_TRUE(r.out == body) << r.out.size() << " " << r.err;
  auto over = Curl({"--http2", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                    "@" + large.string(), Url("/echo")});
  EXPECT_EQ(over.out, "413") << over.err;
  auto h1 = Curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                  "@" + large.string(), Url("/echo")});
  EXPECT_EQ(h1.out, "413") << h1.err;
}

TEST_F(H2, RequestFieldsAsHandlersExpectThem) {
  Start();
  RawH2 c(port_);
  ASSERT_TRUE(c.Negotiated());
  ASSERT_TRUE(c.Start());
  auto fields = RawH2::Get("/headers?q=1");
  // Two cookie fields, as HTTP/2 permits; onHeader joins them with a semicolon and a space, as the
  // expected body below shows.
  fields.emplace_back("cookie", "a=1");
  fields.emplace_back("cookie", "b=2");
  ASSERT_TRUE(c.Request(1, fields));
  auto a = c.Await(1);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "host=localhost|cookie=a=1; b=2|method=GET|target=/headers?q=1");

  // Connection-specific fields of an answer are not sent on HTTP/2.
  ASSERT_TRUE(c.Request(3, RawH2::Get("/hop")));
  a = c.Await(3);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hop");
  EXPECT_EQ(
      a.headers.count("connection") + a.headers.count("keep-alive") + a.headers.count("upgrade"),
      0u);
  EXPECT_EQ(a.headers.count("x-kept"), 1u);

  // A stream has no connection to take over.
  ASSERT_TRUE(c.Request(5, RawH2::Get("/nostream")));
  EXPECT_EQ(c.Await(5).body, "none");

  // A WebSocket-style upgrade cannot reach a handler: the field is malformed on HTTP/2.
  auto up = RawH2::Get("/headers");
  up.emplace_back("upgrade", "websocket");
  ASSERT_TRUE(c.Request(7, up));
  a = c.Await(7);
  // nghttp2 itself refuses the malformed field and resets the stream, so showHeaders never runs
  // for it. Stream 9 then shows that the connection still works.
  ASSERT_TRUE(a.reset);
  EXPECT_EQ(*a.reset, NGHTTP2_PROTOCOL_ERROR);
  ASSERT_TRUE(c.Request(9, RawH2::Get("/headers")));
  EXPECT_EQ(c.Await(9).status, 200);
}

TEST_F(H2, FaultOutsideTheRecoveryLayerResetsOnlyItsStream) {
  Start(Small(), false);
  RawH2 c(port_);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.Request(1, RawH2::Get("/fault")));
  auto a = c.Await(1);
  ASSERT_TRUE(a.reset);
  // With the recovery layer left out, the exception ends in runStream, which resets the stream in
  // place of an answer. The request after it proves that the connection goes on.
  EXPECT_EQ(*a.reset, NGHTTP2_INTERNAL_ERROR);
  ASSERT_TRUE(c.Request(3, RawH2::Get("/style.css")));
  EXPECT_EQ(c.Await(3).status, 200);
}

TEST_F(H2, HeaderListBound) {
  Start();
  RawH2 c(port_);
  ASSERT_TRUE(c.Start());
  // Past the advertised list size but within what the decoder takes: 431 on that stream.
  auto fields = RawH2::Get("/headers");
  // Counts 5 + 20480 + 32 = 20517 towards the list size, above the limit of 16384.
  fields.emplace_back("x-big", std::string(20 * 1024, 'b'));
  std::string block = hpack(fields);
  // The block is longer than one frame may be, so it is split at 16000. END_STREAM belongs on
  // HEADERS, since CONTINUATION has no such flag, and END_HEADERS on the last piece.
  ASSERT_TRUE(c.SendFrame(HEADERS, END_STREAM, 1, std::string_view(block).substr(0, 16000)));
  ASSERT_TRUE(c.SendFrame(CONTINUATION, END_HEADERS, 1, std::string_view(block).substr(16000)));
  auto a = c.Await(1);
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(a.body, "431 Request Header Fields Too Large");
  ASSERT_TRUE(c.Request(3, RawH2::Get("/headers")));
  EXPECT_EQ(c.Await(3).status, 200);
}

// Bodies held at once by one connection are bounded: the stream that would go past the budget
// is refused, the others go on.
TEST_F(H2, ConnectionBodyBudget) {
  Options o = Small();
  o.http2.connectionBodyBudget = 40 * 1024;
  Start(o);
  RawH2 c(port_);
  ASSERT_TRUE(c.Start());
  const std::vector<std::pair<std::string, std::string>> post{
      {":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/echo"}};
  ASSERT_TRUE(c.Request(1, post, false));
  ASSERT_TRUE(c.Request(3, post, false));
  // Frames of at most 16 KiB, the largest a peer may send unless told otherwise.
  const std::string half(15 * 1024, 'a');
  // Stream 1 holds 2 * 15360 = 30720 bytes. The first frame of stream 3 would make 46080, above
  // the budget of 40960, so that stream is refused and its second frame is dropped.
  for (std::uint32_t id : {1u, 1u, 3u, 3u}) ASSERT_TRUE(c.SendFrame(DATA, 0, id, half));
  auto refused = c.Await(3);
  ASSERT_TRUE(refused.reset);
  EXPECT_EQ(*refused.reset, NGHTTP2_REFUSED_STREAM);
  // The refused stream must not have harmed this one: its three further bytes still fit, and the
  // echo returns all of the body.
  ASSERT_TRUE(c.SendFrame(DATA, END_STREAM, 1, "end"));
  auto a = c.Await(1);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, half + half + "end");
  // Held bytes are given back when the handler is done.
  ASSERT_TRUE(c.Request(5, post, false));
  ASSERT_TRUE(c.SendFrame(DATA, 0, 5, half));
  // Brings stream 5 to 30720 bytes. If the 30723 bytes of stream 1 were still counted, the total
  // would be 61443 and this stream would be refused.
  ASSERT_TRUE(c.SendFrame(DATA, END_STREAM, 5, half));
  EXPECT_EQ(c.Await(5).body, half + half);
}

// Each hostile peer is dropped with the fitting error while another connection, opened before,
// goes on being served.
class H2Abuse : public H2 {
 protected:
  // Short deadlines let the tests provoke them quickly. They hold for the bystander as well: after
  // 3 s without a frame or stream it would be closed as idle, so a test has to use it often
  // enough.
  void SetUp() override {
    Options o = Small();
    o.idleTimeout = 3s;
    o.readTimeout = 1s;
    o.writeTimeout = 1s;
    o.http2.settingsTimeout = 1s;
    Start(o);
    bystander_ = std::make_unique<RawH2>(port_);
    ASSERT_TRUE(bystander_->Start());
  }
  void ExpectBystanderServed() {
    // Static, so the number goes on growing from one test to the next although each has a new
    // connection. That is allowed, as ids need only be odd and increasing, and gaps do no harm.
    static std::uint32_t id = 1;
    ASSERT_TRUE(bystander_->Request(id, RawH2::Get("/style.css")));
    auto a = bystander_->Await(id);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "body { color: red }");
    id += 2;
  }
  std::unique_ptr<RawH2> bystander_;
};

TEST_F(H2Abuse, SilentAfterPrefaceIsDroppedWithSettingsTimeout) {
  RawH2 quiet(port_);
  ASSERT_TRUE(quiet.Send(preface));
  // Finishes the TLS handshake and then sends nothing. The settings deadline runs from the
  // creation of the connection, so it catches this client too.
  RawH2 mute(port_);  // not even the preface
  auto t0 = std::chrono::steady_clock::now();
  ExpectBystanderServed();
  EXPECT_EQ(quiet.GoawayThenClose(), NGHTTP2_SETTINGS_TIMEOUT);
  EXPECT_EQ(mute.GoawayThenClose(), NGHTTP2_SETTINGS_TIMEOUT);
  // The deadline is 1 s, and the watchdog looks every 250 ms, a quarter of the shortest timeout.
  // Both clients should therefore get their GOAWAY after little more than a second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ExpectBystanderServed();
}

TEST_F(H2Abuse, NotHttp2AfterChoosingIt) {
  RawH2 c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto code = c.GoawayThenClose();
  // nghttp2 reports a bad client preface, which errorFor translates to this code.
  EXPECT_EQ(code, NGHTTP2_PROTOCOL_ERROR);
  ExpectBystanderServed();
}

TEST_F(H2Abuse, FloodsOfControlFrames) {
  struct Case {
    std::string name;
    std::string frame;
  } cases[] = {
      {"SETTINGS", RawH2::FrameBytes(SETTINGS, 0, 0, std::string("\x00\x03\x00\x00\x00\x64", 6))},
      {"PING", RawH2::FrameBytes(PING, 0, 0, std::string(8, 'p'))},
      {"PRIORITY", RawH2::FrameBytes(PRIORITY, 0, 1, std::string("\x00\x00\x00\x00\x10", 5))},
  };
  for (const auto& c : cases) {
    RawH2 f(port_);
    ASSERT_TRUE(f.Start());
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += c.frame;
    // Up to 3000 frames against a bucket of 500 refilled at 50 per second. The loop ends early
    // once a write fails, as the server may already have closed.
    for (int i = 0; i < 30 && f.Send(burst); ++i) {
    }
    // Read after the flood: the GOAWAY must still reach a peer that was busy writing, which is why
    // the server drains input for a while before it closes.
    EXPECT_EQ(f.GoawayThenClose(), NGHTTP2_ENHANCE_YOUR_CALM) << c.name;
    ExpectBystanderServed();
  }
}

TEST_F(H2Abuse, EmptyDataFlood) {
  RawH2 f(port_);
  ASSERT_TRUE(f.Start());
  // The request stays open, so that the empty DATA frames belong to a live stream and only their
  // number is at fault.
  ASSERT_TRUE(f.Request(
      1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/echo"}},
      false));
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += RawH2::FrameBytes(DATA, 0, 1, {});
  for (int i = 0; i < 30 && f.Send(burst); ++i) {
  }
  EXPECT_EQ(f.GoawayThenClose(), NGHTTP2_ENHANCE_YOUR_CALM);
  ExpectBystanderServed();
}

TEST_F(H2Abuse, StreamsPastTheAdvertisedBound) {
  RawH2 f(port_);
  ASSERT_TRUE(f.Start());
  // Our SETTINGS (and so the bound) are known once the acknowledgement is in.
  std::optional<Frame> s;
  // Skips frames until the server's own SETTINGS, not its acknowledgement of ours, has arrived.
  for (int i = 0; i < 10 && (s = f.Read()) && !(s->type == SETTINGS && !(s->flags & ACK));) {
  }
  ASSERT_TRUE(s);
  // Builds 400 requests, ids 1 to 799, four times the default bound of 100. None has END_STREAM,
  // so each remains open and counts against the bound.
  std::string burst;
  for (std::uint32_t id = 1; id < 2 * 400; id += 2)
    burst += RawH2::FrameBytes(
        HEADERS, END_HEADERS, id,
        hpack(
            {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/echo"}}));
  // The result is ignored, because the server may end the connection while the burst is still
  // being written.
  f.Send(burst);
  std::map<std::uint32_t, unsigned> refused;  // RST_STREAM codes
  std::optional<std::uint32_t> goaway;
  for (int i = 0; i < 2000; ++i) {
    auto fr = f.Read();
    if (!fr) break;
    if (fr->type == RST_STREAM) ++refused[fr->Code()];
    if (fr->type == GOAWAY) goaway = fr->Code();
  }
  // Once the bound is acknowledged, a stream past it is a connection error.
  EXPECT_EQ(goaway, NGHTTP2_PROTOCOL_ERROR);
  // Looking up a code that never came adds it with count 0, so this also passes on an empty map.
  EXPECT_EQ(refused[NGHTTP2_REFUSED_STREAM], 0u);
  ExpectBystanderServed();
}

TEST_F(H2Abuse, MegabyteHeaderBlock) {
  RawH2 f(port_);
  ASSERT_TRUE(f.Start());
  auto fields = RawH2::Get("/headers");
  for (int i = 0; i < 64; ++i)
    fields.emplace_back(fmt::format("x-f{}", i), std::string(16 * 1024, 'h'));
  const std::string block = hpack(fields);
  // The values alone make 64 * 16384 = 1048576 bytes, and names and lengths take the block past
  // that.
  ASSERT_GT(block.size(), 1u << 20);
  std::string_view rest(block);
  f.SendFrame(HEADERS, END_STREAM, 1, rest.substr(0, 16384));
  rest.remove_prefix(16384);
  while (!rest.empty()) {
    auto part = rest.substr(0, 16384);
    rest.remove_prefix(part.size());
    // Only the last piece has END_HEADERS, so the server has to go on collecting the block. A
    // failed write ends the loop, as the connection may be closed before all is sent.
    if (!f.SendFrame(CONTINUATION, rest.empty() ? END_HEADERS : 0, 1, part)) break;
  }
  // nghttp2 gives up on the many CONTINUATION frames, and errorFor turns that error into this
  // code.
  EXPECT_EQ(f.GoawayThenClose(), NGHTTP2_ENHANCE_YOUR_CALM);
  ExpectBystanderServed();
}

TEST_F(H2Abuse, ResetMidLargeFile) {
  // Client and server share this process, so the count covers the sockets of both and the served
  // file. It is taken with the bystander already connected.
  const int fdsBefore = openFds();
  {
    RawH2 f(port_);
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.Request(1, RawH2::Get("/big.bin")));
    bool gotData = false;
    for (int i = 0; i < 100 && !gotData; ++i) {
      auto fr = f.Read();
      ASSERT_TRUE(fr);
      // Waits for real file data, so that the reset below hits an answer in the middle of its
      // body.
      gotData = fr->type == DATA && fr->stream == 1 && !fr->payload.empty();
    }
    ASSERT_TRUE(gotData);
    ASSERT_TRUE(f.SendFrame(RST_STREAM, 0, 1, be32(NGHTTP2_CANCEL)));
    ASSERT_TRUE(f.Request(3, RawH2::Get("/style.css")));
    // DATA frames of stream 1 may still be on their way; Await skips them, as their stream id
    // differs.
    auto a = f.Await(3);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "body { color: red }");
    EXPECT_FALSE(a.reset);
  }
  ExpectBystanderServed();
  // The file is closed once its stream is gone.
  for (int i = 0; i < 50 && openFds() > fdsBefore; ++i) std::this_thread::sleep_for(20ms);
  // The loop above allows the server about a second, 50 times 20 ms, to close the file and its
  // socket after the client has gone.
  EXPECT_LE(openFds(), fdsBefore);
}

TEST_F(H2Abuse, RapidResets) {
  RawH2 f(port_);
  ASSERT_TRUE(f.Start());
  std::string burst;
  // 3000 requests, each reset at once, against a bucket of 1000 refilled at 33 per second. The
  // slow handler makes sure that requests already started are still running when their reset
  // comes.
  for (std::uint32_t id = 1; id < 2 * 3000; id += 2) {
    burst += RawH2::FrameBytes(HEADERS, END_HEADERS | END_STREAM, id, hpack(RawH2::Get("/slow")));
    burst += RawH2::FrameBytes(RST_STREAM, 0, id, be32(NGHTTP2_CANCEL));
  }
  f.Send(burst);
  // Stream resets past their budget end the connection as any other flood does.
  EXPECT_EQ(f.GoawayThenClose(), NGHTTP2_ENHANCE_YOUR_CALM);
  ExpectBystanderServed();
}

TEST_F(H2Abuse, Deadlines) {
  // A request body that never comes: its stream is cancelled, the connection lives on.
  RawH2 stalled(port_);
  // The acknowledged SETTINGS keep the settings deadline out of play, so what ends the stream is
  // the read deadline of 1 s.
  ASSERT_TRUE(stalled.Start());
  ASSERT_TRUE(stalled.Request(
      1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/echo"}},
      false));
  auto a = stalled.Await(1);
  ASSERT_TRUE(a.reset);
  EXPECT_EQ(*a.reset, NGHTTP2_CANCEL);
  ExpectBystanderServed();

  // A peer that opens no window for the answer: cancelled after the write deadline.
  RawH2 shut(port_);
  ASSERT_TRUE(shut.Start(std::string("\x00\x04\x00\x00\x00\x00", 6)));  // INITIAL_WINDOW_SIZE 0
  ASSERT_TRUE(shut.Request(1, RawH2::Get("/style.css")));
  a = shut.Await(1);
  // Header frames are not subject to flow control, so the status arrives although no DATA may be
  // sent. With nothing more sent, lastSent stands still until Check cancels the stream.
  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(a.reset);
  EXPECT_EQ(*a.reset, NGHTTP2_CANCEL);
  ExpectBystanderServed();

  // No stream for the idle time: GOAWAY without error, then the end.
  EXPECT_EQ(stalled.GoawayThenClose(), NGHTTP2_NO_ERROR);
  ExpectBystanderServed();
}

}  // namespace
}  // namespace web
