// One WebSocket connection after the handshake: whole writes one after the other in arrival order
// (the writer's batches, the reader's pongs and close answers, the pings), reads into the frame
// parser, and the deadlines, which one ticker for all connections checks every second.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vekweb/ws_frames.hpp"
#include "vekweb/ws_parser.hpp"

namespace vekweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What the ticker needs of a connection.
class Watched {
 public:
  virtual ~Watched() = default;
  // Closes the socket without a close message; closing twice does nothing.
  virtual void Close() = 0;
  // Queues a ping; a failure is printed and ends the connection.
  virtual void Ping() = 0;
  // The earliest deadline of the write in progress (max when none).
  virtual Clock::time_point WriteDeadline() const = 0;

  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point nextPing = Clock::time_point::max();
  std::size_t slot = 0;  // place in the ticker's list
};

// Period of the pings and time allowed for each write.
struct WsTimes {
  std::chrono::nanoseconds pingPeriod = std::chrono::seconds(54);
  std::chrono::nanoseconds writeWait = std::chrono::seconds(10);
};

// Every connection alive is on the ticker's list; a task of the ticker's executor goes through it
// once a second while the list is not empty (instead of a timer per connection). The program runs
// every connection on one thread: the list needs no lock.
class Ticker {
 public:
  explicit Ticker(asio::any_io_executor ex, WsTimes times = {});

  void Add(Watched* w);
  void Remove(Watched* w);
  // One pass: closes connections past a deadline, pings those that are due.
  void Check(Clock::time_point now, std::chrono::nanoseconds pingPeriod);
  std::size_t Size() const { return st_->list.size(); }
  // Connections closed so far because a write did not finish before its deadline.
  std::uint64_t SlowWriters() const { return st_->slowWriters; }
  const WsTimes& Times() const { return st_->times; }

 private:
  // Shared with the ticking task, which may outlive the ticker until its io_context goes.
  struct State {
    asio::any_io_executor ex;
    WsTimes times;
    std::vector<Watched*> list;
    bool ticking = false;
    std::uint64_t slowWriters = 0;
  };
  static asio::awaitable<void> tick(std::shared_ptr<State> st);
  static void check(State& st, Clock::time_point now, std::chrono::nanoseconds pingPeriod);
  std::shared_ptr<State> st_;
};

namespace detail {
// The thread's buffer for reads of plain connections, filled and emptied within one completion.
std::span<std::uint8_t> ReadScratch();
void PrintPingFailure(const error_code& ec);
}  // namespace detail

// S is a TCP socket or a TLS stream.
template <class S>
class WsConn final : public Watched, public std::enable_shared_from_this<WsConn<S>> {
 public:
  // Reads of a TLS connection go through a buffer of this size (plain ones use the thread's).
  static constexpr std::size_t readBufferSize = 2048;
  static constexpr bool plain = std::is_same_v<S, asio::ip::tcp::socket>;

  // The ticker must outlive the connection.
  WsConn(S&& s, Ticker& ticker) : stream_(std::move(s)), ticker_(ticker) {
    if constexpr (plain) {
      error_code ec;
      stream_.non_blocking(true, ec);
    }
    ticker_.Add(this);
  }
  ~WsConn() override { ticker_.Remove(this); }
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  S& stream() { return stream_; }

  // Whatever must live as long as the connection (its place among the server's connections).
  std::shared_ptr<void> hold;

  // Writes all of the batch after the writes queued before it, then clears it.
  asio::awaitable<error_code> Write(FrameBatch& batch) {
    auto ec = co_await Write(batch.Buffers());
    batch.Clear();
    co_return ec;
  }
  // Writes the bytes the buffers refer to, after the writes queued before them; that memory must
  // stay as it is until the write completes. A plain connection with nothing queued writes at
  // once what the socket takes, and waits only for the rest.
  asio::awaitable<error_code> Write(const std::vector<asio::const_buffer>& bufs) {
    if constexpr (plain) {
      if (queue_.empty() && !closed_) {
        error_code ec;
        const std::size_t n = stream_.write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (ec) co_return ec;
        if (n == asio::buffer_size(bufs)) co_return ec;
        std::vector<asio::const_buffer> rest;
        std::size_t skip = n;
        for (const auto& b : bufs) {
          if (skip >= b.size()) {
            skip -= b.size();
            continue;
          }
          rest.push_back(b + skip);
          skip = 0;
        }
        auto [ec2] = co_await asyncWrite(rest, std::string(), asio::as_tuple(asio::use_awaitable));
        co_return ec2;
      }
    }
    auto [ec] = co_await asyncWrite(bufs, std::string(), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // Writes bytes (a control frame, the handshake answer) after the writes queued before.
  asio::awaitable<error_code> WriteBytes(std::string bytes) {
    // Named, not a temporary in the co_await expression: g++ 12 destroys such temporaries twice.
    const std::vector<asio::const_buffer> noBuffers;
    auto [ec] =
        co_await asyncWrite(noBuffers, std::move(bytes), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Waits until bytes arrive and hands them to the parser.
  template <class Token>
  auto ReadSome(WsParser& parser, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, &parser](auto handler) { startRead(parser, std::move(handler)); }, token);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto& sock = beast::get_lowest_layer(stream_);
    error_code ec;
    if constexpr (plain) {
      sock.shutdown(asio::socket_base::shutdown_both, ec);
      sock.close(ec);
    } else {
      sock.socket().shutdown(asio::socket_base::shutdown_both, ec);
      sock.socket().close(ec);
    }
  }
  bool Closed() const { return closed_; }

  void Ping() override {
    if (closed_) return;
    std::string frame;
    AppendFrameHeader(frame, true, opPing, 0);
    asyncWrite({}, std::move(frame), [self = this->shared_from_this()](error_code ec) {
      if (!ec || self->closed_) return;
      detail::PrintPingFailure(ec);
      self->Close();
    });
  }

  Clock::time_point WriteDeadline() const override {
    return queue_.empty() ? Clock::time_point::max() : queue_.front().deadline;
  }

 private:
  // The completion of a write; Asio's own type-erased handler cannot be move-assigned safely.
  struct Done {
    virtual ~Done() = default;
    virtual void Complete(error_code ec) = 0;
  };
  template <class H>
  struct DoneWith final : Done {
    explicit DoneWith(H&& hh) : h(std::move(hh)) {}
    void Complete(error_code ec) override { std::move(h)(ec); }
    H h;
  };
  struct Pending {
    std::vector<asio::const_buffer> bufs;  // refer to the caller's memory
    std::string own;                       // or bytes kept here
    Clock::time_point deadline;
    std::unique_ptr<Done> done;
  };

  template <class Token>
  auto asyncWrite(const std::vector<asio::const_buffer>& bufs, std::string own, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, const std::vector<asio::const_buffer>* b, std::string* o) {
          Pending p;
          p.bufs = *b;
          p.own = std::move(*o);
          p.deadline = Clock::now() + ticker_.Times().writeWait;
          p.done = std::make_unique<DoneWith<decltype(handler)>>(std::move(handler));
          queue_.push_back(std::move(p));
          if (queue_.size() == 1) startNext();
        },
        token, &bufs, &own);
  }

  void startNext() {
    if (closed_) {
      // Fail what waits, in order, without touching the socket.
      while (!queue_.empty()) {
        Pending p = std::move(queue_.front());
        queue_.erase(queue_.begin());
        asio::post(stream_.get_executor(),
                   [d = std::move(p.done)]() { d->Complete(asio::error::not_connected); });
      }
      return;
    }
    Pending& p = queue_.front();
    auto done = [this](error_code ec, std::size_t) {
      Pending finished = std::move(queue_.front());
      queue_.erase(queue_.begin());
      // Start the next write before completing this one: the completion may end the connection.
      if (!queue_.empty()) startNext();
      finished.done->Complete(ec);
    };
    if (p.own.empty())
      asio::async_write(stream_, p.bufs, std::move(done));
    else
      asio::async_write(stream_, asio::buffer(p.own), std::move(done));
  }

  template <class Handler>
  void startRead(WsParser& parser, Handler handler) {
    if (closed_) {
      asio::post(stream_.get_executor(),
                 [h = std::move(handler)]() mutable { std::move(h)(asio::error::not_connected); });
      return;
    }
    if constexpr (plain) {
      stream_.async_wait(asio::socket_base::wait_read, [this, &parser, h = std::move(handler)](
                                                           error_code ec) mutable {
        if (!ec) {
          auto scratch = detail::ReadScratch();
          std::size_t n = stream_.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
          if (ec == asio::error::would_block) ec = {};
          if (!ec) parser.Feed(scratch.first(n));
        }
        std::move(h)(ec);
      });
    } else {
      if (!readBuf_) readBuf_ = std::make_unique<std::uint8_t[]>(readBufferSize);
      stream_.async_read_some(
          asio::buffer(readBuf_.get(), readBufferSize),
          [this, &parser, h = std::move(handler)](error_code ec, std::size_t n) mutable {
            if (!ec) parser.Feed({readBuf_.get(), n});
            std::move(h)(ec);
          });
    }
  }

  S stream_;
  Ticker& ticker_;
  std::vector<Pending> queue_;  // front: the write in progress
  std::unique_ptr<std::uint8_t[]> readBuf_;
  bool closed_ = false;
};

}  // namespace vekweb
