// One WebSocket connection: Beast reads, answers control frames and validates what browsers send;
// the writer sends its own frames in batches. Every write, Beast's and the writer's, passes one
// queue in the stream below, so frames never interleave. Deadlines are kept by one timer.
#pragma once

#include "vekweb/ws_frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace vekweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// A stream that performs each write request whole, one after the other, in arrival order.
template <class Inner>
class SerialWriter {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  explicit SerialWriter(Inner&& s) : inner_(std::move(s)) {}
  SerialWriter(SerialWriter&&) = default;

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return inner_.async_read_some(b, std::forward<Token>(token));
  }

  // Writes all of `b` before any later request starts; completes with the whole size.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          Pending p;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
            p.bufs.emplace_back(*it);
          p.handler = std::make_unique<HandlerOf<decltype(handler)>>(std::move(handler));
          queue_.push_back(std::move(p));
          if (!busy_) startNext();
        },
        token, b);
  }

 private:
  // The handlers run on this one-threaded io_context, so the inner write's completion may call
  // them directly.
  struct Handler {
    virtual ~Handler() = default;
    virtual void Complete(error_code ec, std::size_t n) = 0;
  };
  template <class H>
  struct HandlerOf final : Handler {
    explicit HandlerOf(H&& hh) : h(std::move(hh)) {}
    void Complete(error_code ec, std::size_t n) override { std::move(h)(ec, n); }
    H h;
  };
  struct Pending {
    std::vector<asio::const_buffer> bufs;
    std::unique_ptr<Handler> handler;
  };

  void startNext() {
    busy_ = true;
    asio::async_write(inner_, queue_.front().bufs, [this](error_code ec, std::size_t n) {
      Pending done = std::move(queue_.front());
      queue_.erase(queue_.begin());
      // Start the next write before completing this one: the handler may end the connection.
      if (!queue_.empty())
        startNext();
      else
        busy_ = false;
      done.handler->Complete(ec, n);
    });
  }

  Inner inner_;
  std::vector<Pending> queue_;  // rarely more than two; a vector costs nothing while empty
  bool busy_ = false;
};

template <class Inner, class Handler>
void async_teardown(beast::role_type role, SerialWriter<Inner>& s, Handler&& h) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

template <class Inner>
void teardown(beast::role_type role, SerialWriter<Inner>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Inner>
class WsConn : public std::enable_shared_from_this<WsConn<Inner>> {
 public:
  using Clock = std::chrono::steady_clock;
  using Ws = beast::websocket::stream<SerialWriter<Inner>>;

  explicit WsConn(Inner&& s) : ws_(SerialWriter<Inner>(std::move(s))), timer_(ws_.get_executor()) {}

  Ws& ws() { return ws_; }

  // Read deadline (moved by pongs) and write deadline (set around each write): passing either
  // closes the connection, which fails the pending read and write.
  void SetReadDeadline(Clock::time_point t) {
    readDeadline_ = t;
    arm(t);
  }
  void SetWriteDeadline(Clock::time_point t) {
    writeDeadline_ = t;
    arm(t);
  }

  // Writes the batch (as one request) and clears it.
  asio::awaitable<error_code> Write(FrameBatch& batch) {
    if (closed_) co_return asio::error::not_connected;
    auto [ec, n] = co_await ws_.next_layer().async_write_some(
        batch.Buffers(), asio::as_tuple(asio::use_awaitable));
    writeDeadline_ = Clock::time_point::max();
    batch.Clear();
    co_return ec;
  }

  // Closes the socket without a close message; closing twice does nothing.
  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    auto& lowest = beast::get_lowest_layer(ws_);
    error_code ec;
    lowest.socket().shutdown(asio::socket_base::shutdown_both, ec);
    lowest.socket().close(ec);
  }
  bool Closed() const { return closed_; }

 private:
  void arm(Clock::time_point t) {
    if (closed_ || (armed_ && armedAt_ <= t)) return;
    armed_ = true;
    armedAt_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = this->weak_from_this(), t](error_code ec) {
      auto me = self.lock();
      if (!me || ec || me->armedAt_ != t) return;  // replaced by an earlier deadline
      me->armed_ = false;
      me->check();
    });
  }

  void check() {
    const auto now = Clock::now();
    if (now >= readDeadline_ || now >= writeDeadline_) {
      Close();
      return;
    }
    arm(std::min(readDeadline_, writeDeadline_));
  }

  Ws ws_;
  asio::steady_timer timer_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point armedAt_{};
  bool armed_ = false;
  bool closed_ = false;
};

}  // namespace vekweb
