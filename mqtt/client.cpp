// The MQTT client's Asio glue: resolve, TCP or TLS, deadlines, reader and writer, reconnects.
#include "mqtt/client.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "mqtt/backoff.hpp"
#include "mqtt/tls.hpp"
#include "vek/log.hpp"

namespace mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto connectTimeout = 30s;
constexpr std::size_t readSize = 16 * 1024;
// Asio hands at most 64 buffers to one writev; a payload kept apart takes two (head, payload).
// Small payloads are cheaper copied than given a buffer of their own.
constexpr OutputLimits plainLimits{31, 256, 1 << 18};
// TLS seals one record per buffer: everything goes into the head, one record per write.
constexpr OutputLimits tlsLimits{1, ~std::size_t{0}, 1 << 18};
// A window at least this wide is refilled in batches: the reader is woken once about half of it
// has been acknowledged, not for every acknowledgement.
constexpr std::size_t pacedWindow = 4;
constexpr std::size_t ackBytes = 4;  // a PUBACK, PUBREC or PUBCOMP
constexpr std::size_t maxWakeBytes = ackBytes * 256;
// A broker that delays small writes (Nagle) holds its acknowledgements back until ours, which a
// reader that does not wake sends only after the delayed-acknowledgement time: a paced read that
// waits this long shows such a broker (or a broker busy for a moment), and the connection goes back
// to a wake-up per read for a while, then tries pacing again. Each stall doubles the while.
constexpr auto pacingStall = 20ms;
constexpr std::chrono::milliseconds firstUnpaced = 1s;
constexpr std::chrono::milliseconds longestUnpaced = 64s;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string connackText(std::uint8_t code) {
  const char* meaning = "";
  switch (code) {
    case 1:
      meaning = " (unacceptable protocol version)";
      break;
    case 2:
      meaning = " (identifier rejected)";
      break;
    case 3:
      meaning = " (server unavailable)";
      break;
    case 4:
      meaning = " (bad user name or password)";
      break;
    case 5:
      meaning = " (not authorized)";
      break;
  }
  return fmt::format("MQTT error [{}]{}", code, meaning);
}

// How a connection attempt ended.
struct Outcome {
  bool accepted = false;
  bool refusedByBroker = false;  // a CONNACK refused it or the broker closed before one
  std::string text;
};

}  // namespace

std::string Address(const ClientOptions& o) {
  return fmt::format("{}://{}:{}", o.tls ? "ssl" : "tcp", o.host, o.port);
}

// One transport to the broker; reader, writer and ticker share it and stop once it is closed.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : sock(ex), deadline(ex), wake(1), connack(1) {}
  tcp::socket sock;
  asio::steady_timer deadline;  // of the attempt, cancelled by the CONNACK
  std::unique_ptr<tls::Connection> tls;
  bool alive = true;
  vek::Chan<vek::Signal> wake;  // output queued for the writer
  vek::Chan<Outcome> connack;   // the CONNACK's verdict, or the end before one
  bool answered = false;        // the verdict was given
  bool up = false;              // the broker accepted it
  bool paused = false;          // the reader waits for room in the message queue
  std::size_t wakeBytes = 1;    // the socket's receive low-water mark
  // Pacing stalled on this connection: reads wake on every byte until unpacedUntil.
  Clock::time_point unpacedUntil{};
  std::chrono::milliseconds unpacedFor = firstUnpaced;
  bool unpaced(Clock::time_point now) const { return now < unpacedUntil; }
  enum class Stage { tcp, tls, connack } stage = Stage::tcp;
};

struct Client::State {
  State(asio::any_io_executor e, ClientOptions o, vek::Chan<Message> m)
      : ex(std::move(e)), opt(std::move(o)), session(opt.session), messages(std::move(m)) {}

  asio::any_io_executor ex;
  ClientOptions opt;
  std::string address = Address(opt);
  Session session;
  vek::Chan<Message> messages;
  std::unique_ptr<tls::Context> tlsContext;
  ProtocolLevel level = ProtocolLevel::v311;
  std::shared_ptr<Conn> conn;
  vek::Chan<vek::Signal> lost{1};  // the current connection ended
  vek::Chan<vek::Signal> room{1};  // the window has room again
  vek::Chan<Subscribed> subscribed{1};
  bool firstSubscription = true;  // Subscribe() waits for its answer
  std::uint64_t completed = 0;
  std::uint64_t reconnects = 0;
  bool connectedOnce = false;
  // The most bytes of acknowledgements the reader waits for before it is woken (0: every byte).
  std::size_t wakeCap = 0;
  // A window wide enough to be paced is refilled in batches too: once full, it takes publications
  // again only when half of it has been acknowledged.
  bool holding = false;

  bool hasRoom() {
    if (!session.HasRoom()) {
      holding = wakeCap > 0;
      return false;
    }
    if (holding && session.Pending() > opt.session.window / 2) return false;
    holding = false;
    return true;
  }

  void wakeWriter() {
    if (conn) conn->wake.TrySend(vek::Signal{});
  }

  void end(const std::shared_ptr<Conn>& c, std::string_view why, bool refused = false) {
    if (!c->alive) return;
    c->alive = false;
    error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    c->wake.TrySend(vek::Signal{});
    if (!c->answered) {
      c->answered = true;
      Outcome o{false, refused, std::string(why)};
      c->connack.TrySend(o);
    }
    if (conn == c) {
      session.Close();
      // Only a connection that was up is made again here; a failed attempt is the reconnect
      // loop's own to retry.
      if (connectedOnce && c->up) {
        if (opt.verbose) vek::Logf("MQTT connection to {} lost: {}", address, why);
        lost.TrySend(vek::Signal{});
      }
    }
    room.TrySend(vek::Signal{});
  }
};

namespace {

using StatePtr = std::shared_ptr<Client::State>;
using ConnPtr = std::shared_ptr<Conn>;

// Runs a TLS operation until it is done, waiting for the socket whenever it asks. Nothing runs
// once the connection has ended: its socket is closed, and the number may already be another's.
template <class Operation>
asio::awaitable<tls::Result> untilDone(Conn& c, Operation operation, std::string& why) {
  for (;;) {
    if (!c.alive) co_return tls::Result{tls::Step::failed, 0};
    const tls::Result r = operation();
    if (r.step == tls::Step::done) co_return r;
    if (r.step == tls::Step::closed) why = "closed by the broker";
    if (r.step != tls::Step::wantRead && r.step != tls::Step::wantWrite) {
      if (r.step == tls::Step::failed) why = c.tls->Error();
      co_return r;
    }
    auto [ec] = co_await c.sock.async_wait(
        r.step == tls::Step::wantRead ? tcp::socket::wait_read : tcp::socket::wait_write, tuple);
    if (ec) {
      why = ec.message();
      co_return tls::Result{tls::Step::failed, 0};
    }
  }
}

// Reads what has come; on an error or the end, `why` says what happened.
asio::awaitable<std::size_t> readSome(Conn& c, asio::mutable_buffer b, std::string& why) {
  if (c.tls) {
    auto r = co_await untilDone(
        c, [&c, b] { return c.tls->Read(b.data(), b.size()); }, why);
    co_return r.step == tls::Step::done ? r.bytes : 0;
  }
  auto [ec, n] = co_await c.sock.async_read_some(b, tuple);
  if (ec) why = ec == asio::error::eof ? "closed by the broker" : ec.message();
  co_return n;
}

// Writes all of data; on an error `why` says what happened.
asio::awaitable<void> writeAll(Conn& c, const Output& out, std::vector<asio::const_buffer>& bufs,
                               std::string& why);

// Sets the socket's low-water mark to what the broker owes for sure, at most wakeCap: a full window
// then costs one wake-up per batch of acknowledgements instead of one per acknowledgement. The
// mark never exceeds the bytes due, so no read waits for bytes that are not on their way, nor,
// while the window is held, the acknowledgements that give it room again (a broker may hold the
// rest back for a while); while a PINGRESP is awaited every byte counts, so a broker that stopped
// acknowledging still shows.
void pace(Client::State& st, Conn& c) {
  if (st.wakeCap == 0 || c.tls || !c.alive) return;
  std::size_t bytes = 1;
  if (!st.session.PingOutstanding() && !c.unpaced(Clock::now())) {
    bytes = std::clamp<std::size_t>(st.session.OwedBytes(), 1, st.wakeCap);
    const std::size_t pending = st.session.Pending(), half = st.opt.session.window / 2;
    if (st.holding && pending > half) bytes = std::min(bytes, ackBytes * (pending - half));
  }
  if (bytes == c.wakeBytes) return;
  c.wakeBytes = bytes;
  error_code ec;
  c.sock.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(bytes)), ec);
}

asio::awaitable<void> reader(StatePtr st, ConnPtr c) {
  std::vector<std::uint8_t> buf(readSize);
  for (;;) {
    std::string why;
    pace(*st, *c);
    const bool paced = c->wakeBytes > 1;
    const auto began = paced ? Clock::now() : Clock::time_point{};
    std::size_t n = co_await readSome(*c, asio::buffer(buf), why);
    if (!c->alive) co_return;
    if (paced) {
      if (const auto now = Clock::now(); now - began >= pacingStall) {
        c->unpacedUntil = now + c->unpacedFor;
        c->unpacedFor = std::min(2 * c->unpacedFor, longestUnpaced);
      }
    }
    if (!why.empty()) {
      st->end(c, why, !c->answered);
      co_return;
    }
    st->session.Feed(std::span(buf.data(), n), Clock::now());
    // The session refers to buf until Next has nothing more: the next read waits for that.
    while (auto e = st->session.Next()) {
      if (auto* m = std::get_if<Message>(&*e)) {
        if (!st->messages.TrySend(*m)) {
          c->paused = true;
          co_await st->messages.Send(std::move(*m));
          c->paused = false;
          if (!c->alive) co_return;
        }
      } else if (auto* a = std::get_if<Accepted>(&*e)) {
        (void)a;
        c->answered = true;
        c->up = true;
        c->connack.TrySend(Outcome{true, false, {}});
      } else if (auto* r = std::get_if<Refused>(&*e)) {
        st->end(c, connackText(r->code), true);
        co_return;
      } else if (auto* s = std::get_if<Subscribed>(&*e)) {
        if (st->firstSubscription) {
          st->firstSubscription = false;
          st->subscribed.TrySend(*s);
        } else if (!s->ok) {
          vek::Log(fmt::format("MQTT subscribe failed: granted 0x{:02X}", s->granted));
          vek::Exit(1);
        }
      } else if (auto* d = std::get_if<Completed>(&*e)) {
        st->completed += d->count;
        if (st->hasRoom()) st->room.TrySend(vek::Signal{});
      } else if (auto* f = std::get_if<Failed>(&*e)) {
        // A broker that breaks the protocol (or sends more than maxpacket) is worth a line
        // whether or not losses are logged.
        vek::Logf("MQTT connection to {} dropped: {}", st->address, f->what);
        st->end(c, f->what);
        co_return;
      }
    }
    if (st->session.HasOutput()) {
      c->wake.TrySend(vek::Signal{});
    } else if (st->holding && c->wakeBytes == 1) {
      // Nothing to send that would carry our acknowledgement, and every read wakes us: acknowledge
      // now, so that a broker holding small writes back sends the acknowledgements it holds.
      int one = 1;
      ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
  }
}

// Buffers for one write: runs of encoded bytes, each payload kept apart where it belongs.
void gather(const Output& out, std::vector<asio::const_buffer>& bufs) {
  bufs.clear();
  std::size_t runStart = 0;
  for (const Piece& p : out.pieces) {
    if (p.payload.empty()) continue;
    const std::size_t end = p.offset + p.size;
    bufs.emplace_back(out.head.data() + runStart, end - runStart);
    bufs.emplace_back(p.payload.data(), p.payload.size());
    runStart = end;
  }
  if (runStart < out.head.size())
    bufs.emplace_back(out.head.data() + runStart, out.head.size() - runStart);
}

// Publications on their way through the program's other tasks join the write they would otherwise
// follow: once woken, the writer lets the event loop turn while each turn brings more, up to
// gatherTurns turns or gatherMost publications. A lone publication waits one turn.
constexpr int gatherTurns = 8;
constexpr std::size_t gatherMost = 256;

asio::awaitable<void> letPublicationsGather(Client::State& st) {
  std::size_t seen = st.session.Pending();
  for (int turn = 0; turn < gatherTurns && seen < gatherMost; ++turn) {
    co_await asio::post(st.ex, asio::use_awaitable);
    const std::size_t now = st.session.Pending();
    if (now <= seen) break;
    seen = now;
  }
}

asio::awaitable<void> writeAll(Conn& c, const Output& out, std::vector<asio::const_buffer>& bufs,
                               std::string& why) {
  if (c.tls) {
    // Everything is in the head.
    const std::uint8_t* data = out.head.data();
    std::size_t left = out.head.size();
    while (left > 0) {
      auto r = co_await untilDone(
          c, [&c, data, left] { return c.tls->Write(data, left); }, why);
      if (r.step != tls::Step::done) co_return;
      data += r.bytes;
      left -= r.bytes;
    }
    co_return;
  }
  gather(out, bufs);
  auto [ec, n] = co_await asio::async_write(c.sock, bufs, tuple);
  if (ec) why = ec.message();
}

asio::awaitable<void> writer(StatePtr st, ConnPtr c) {
  Output out;
  std::vector<asio::const_buffer> bufs;
  const OutputLimits& limits = c->tls ? tlsLimits : plainLimits;
  for (;;) {
    if (!c->alive) co_return;
    if (!st->session.TakeOutput(out, limits, Clock::now())) {
      if (!co_await c->wake.Receive()) co_return;
      co_await letPublicationsGather(*st);
      continue;
    }
    std::string why;
    co_await writeAll(*c, out, bufs, why);
    if (!c->alive) co_return;
    if (!why.empty()) {
      st->end(c, why);
      co_return;
    }
    st->session.Written(out, Clock::now());
    if (out.publications > 0) st->completed += out.publications;
    if (st->hasRoom()) st->room.TrySend(vek::Signal{});
    pace(*st, *c);
  }
}

asio::awaitable<void> ticker(StatePtr st, ConnPtr c) {
  asio::steady_timer t(st->ex);
  while (c->alive) {
    t.expires_after(keepAliveCheck);
    co_await t.async_wait(tuple);
    if (!c->alive) co_return;
    // A reader held back by a full message queue leaves the PINGRESP unread: not the broker's
    // fault, so the ping time-out waits for it.
    if (!st->session.Tick(Clock::now()) && !c->paused) {
      st->end(c, "no PINGRESP within 10 s");
      co_return;
    }
    if (st->session.HasOutput()) c->wake.TrySend(vek::Signal{});
    pace(*st, *c);
  }
}

constexpr vek::LogOnException connTaskFailed{"MQTT connection task failed"};

const char* timeoutText(Conn::Stage s) {
  switch (s) {
    case Conn::Stage::tcp:
      return "TCP connect timeout";
    case Conn::Stage::tls:
      return "TLS handshake timeout";
    default:
      return "no CONNACK within 30 s";
  }
}

// One deadline for the whole attempt; the text says which stage it caught.
asio::awaitable<void> deadline(StatePtr st, ConnPtr c) {
  c->deadline.expires_after(connectTimeout);
  co_await c->deadline.async_wait(tuple);
  if (c->alive && !c->answered) st->end(c, timeoutText(c->stage));
}

// One connection attempt at `level`: resolve, connect, TLS, CONNECT, CONNACK.
asio::awaitable<Outcome> attempt(StatePtr st, ProtocolLevel level) {
  auto c = std::make_shared<Conn>(st->ex);
  tcp::resolver resolver(st->ex);
  auto [rec, results] =
      co_await resolver.async_resolve(st->opt.host, std::to_string(st->opt.port), tuple);
  if (rec)
    co_return Outcome{false, false, fmt::format("resolving {}: {}", st->opt.host, rec.message())};

  asio::co_spawn(st->ex, deadline(st, c), connTaskFailed);
  auto [cec, ep] = co_await asio::async_connect(c->sock, results, tuple);
  if (!c->alive) co_return Outcome{false, false, timeoutText(c->stage)};
  if (cec) {
    c->answered = true;
    c->alive = false;
    co_return Outcome{false, false, cec.message()};
  }
  error_code ec;
  c->sock.set_option(tcp::no_delay(true), ec);
  if (st->tlsContext) {
    c->stage = Conn::Stage::tls;
    std::string why;
    c->sock.non_blocking(true, ec);
    if (!ec) c->tls = st->tlsContext->Open(c->sock.native_handle(), st->opt.host, why);
    if (!c->tls) {
      if (why.empty()) why = ec.message();
      st->end(c, why);
      co_return Outcome{false, false, fmt::format("TLS: {}", why)};
    }
    auto hr = co_await untilDone(
        *c, [&c] { return c->tls->Handshake(); }, why);
    if (!c->alive) co_return Outcome{false, false, timeoutText(c->stage)};
    if (hr.step != tls::Step::done) {
      st->end(c, why);
      co_return Outcome{false, false, fmt::format("TLS handshake: {}", why)};
    }
  }

  c->stage = Conn::Stage::connack;
  st->conn = c;
  if (error_code oec = st->session.Open(level, Clock::now())) {
    st->end(c, oec.message());
    co_return Outcome{false, false, fmt::format("CONNECT: {}", oec.message())};
  }
  asio::co_spawn(st->ex, reader(st, c), connTaskFailed);
  asio::co_spawn(st->ex, writer(st, c), connTaskFailed);
  // Never closed: the end of a connection before its CONNACK is itself an outcome.
  // Named, not used inside the co_await expression: g++ 12 destroys such a temporary twice.
  std::optional<Outcome> answer = co_await c->connack.Receive();
  Outcome o = answer ? std::move(*answer) : Outcome{};
  c->deadline.cancel();
  if (o.accepted) {
    asio::co_spawn(st->ex, ticker(st, c), connTaskFailed);
    st->room.TrySend(vek::Signal{});
  }
  co_return o;
}

// Makes lost connections again: at once, then after 1 s, doubling up to 10 minutes.
asio::awaitable<void> reconnector(StatePtr st) {
  asio::steady_timer timer(st->ex);
  while (co_await st->lost.Receive()) {
    Backoff backoff;
    for (;;) {
      auto wait = backoff.Next();
      if (wait.count() > 0) {
        timer.expires_after(wait);
        co_await timer.async_wait(tuple);
      }
      Outcome o = co_await attempt(st, st->level);
      if (o.accepted) {
        ++st->reconnects;
        if (st->opt.verbose) vek::Logf("MQTT reconnected to {}", st->address);
        break;
      }
      if (st->opt.verbose) vek::Logf("MQTT reconnect to {} failed: {}", st->address, o.text);
    }
  }
}

}  // namespace

Client::Client(asio::any_io_executor ex, ClientOptions o, vek::Chan<Message> messages)
    : st_(std::make_shared<State>(std::move(ex), std::move(o), std::move(messages))) {}

Client::~Client() = default;

asio::awaitable<std::string> Client::Connect() {
  StatePtr st = st_;
  const std::size_t window = st->opt.session.window;
  if (st->opt.session.qos > 0 && window >= pacedWindow)
    st->wakeCap = std::min(ackBytes * (window / 2), maxWakeBytes);
  if (st->opt.tls) {
    std::string error;
    st->tlsContext = tls::MakeContext({st->opt.cafile, st->opt.certfile, st->opt.keyfile}, error);
    if (!st->tlsContext) co_return error;
  }
  Outcome o = co_await attempt(st, ProtocolLevel::v311);
  if (!o.accepted && o.refusedByBroker) {
    st->level = ProtocolLevel::v31;
    Outcome o31 = co_await attempt(st, ProtocolLevel::v31);
    // Both answers count: the first is the broker's word on our preferred level.
    if (!o31.accepted) o31.text = fmt::format("{}; with MQTT 3.1: {}", o.text, o31.text);
    o = std::move(o31);
  }
  if (!o.accepted) co_return o.text;
  st->connectedOnce = true;
  // A loss between the CONNACK and now was not yet reported to the reconnect loop.
  if (!st->conn->alive) st->lost.TrySend(vek::Signal{});
  asio::co_spawn(st->ex, reconnector(st), vek::FatalOnException{"MQTT reconnect task failed"});
  co_return std::string();
}

asio::awaitable<std::string> Client::Subscribe(std::string filter) {
  StatePtr st = st_;
  if (error_code ec = st->session.Subscribe(filter))
    co_return fmt::format("topic filter {}: {}", filter, ec.message());
  st->wakeWriter();
  std::optional<Subscribed> granted = co_await st->subscribed.Receive();
  Subscribed s = granted ? *granted : Subscribed{};
  if (!s.ok) co_return fmt::format("subscription refused (granted 0x{:02X})", s.granted);
  co_return std::string();
}

bool Client::TryPublish(std::string& topic, vek::Bytes& payload, error_code& ec, bool retain) {
  State& st = *st_;
  if (!st.hasRoom()) return false;
  ec = st.session.Publish(std::move(topic), std::move(payload), retain);
  st.wakeWriter();
  return true;
}

asio::awaitable<error_code> Client::Publish(std::string topic, vek::Bytes payload, bool retain) {
  StatePtr st = st_;
  while (!st->hasRoom()) co_await st->room.Receive();
  error_code ec = st->session.Publish(std::move(topic), std::move(payload), retain);
  st->wakeWriter();
  co_return ec;
}

std::size_t Client::Pending() const {
  return st_->session.Pending();
}

std::uint64_t Client::Completed() const {
  return st_->completed;
}

bool Client::Connected() const {
  return st_->conn && st_->conn->alive && st_->conn->up;
}

std::uint64_t Client::Reconnects() const {
  return st_->reconnects;
}

}  // namespace mqtt
