// A WebSocket client for the tests: Beast over a blocking socket whose reads time out.
#pragma once

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vekweb::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects and performs the handshake; `origin` adds an Origin header, `headers` others.
  WsClient(std::uint16_t port, const std::string& path, std::optional<std::string> origin = {},
           std::string host = {}, Headers headers = {})
      : ws_(io_) {
    tcp::socket& s = ws_.next_layer();
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(
        websocket::stream_base::decorator([origin, headers](websocket::request_type& req) {
          if (origin) req.set(beast::http::field::origin, *origin);
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    ws_.read_message_max(64 * 1024 * 1024);
    bool done = false;
    ws_.async_handshake(res_, host, path, [&](boost::system::error_code ec) {
      ec_ = ec;
      done = true;
    });
    Run(done, std::chrono::seconds(5));
    if (!done) ec_ = asio::error::timed_out;
  }

  const boost::system::error_code& HandshakeError() const { return ec_; }
  const websocket::response_type& HandshakeResponse() const { return res_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  tcp::socket& socket() { return ws_.next_layer(); }

  bool Send(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    boost::system::error_code ec;
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }

  // The next message, or absent on time-out, close or error (see LastError). After a time-out
  // the connection is given up.
  std::optional<WsMessage> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    beast::flat_buffer buf;
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code ec, std::size_t) {
      last_ = ec;
      done = true;
    });
    Run(done, timeout);
    if (last_) return std::nullopt;
    return WsMessage{beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }

  // Raw bytes from the socket until the peer closes it (or the time-out passes).
  std::string ReadRawUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool done = false;
      boost::system::error_code ec;
      std::size_t n = 0;
      socket().async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
      });
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      Run(done, std::max(left, std::chrono::milliseconds(1)));
      out.append(buf, n);
      if (ec || std::chrono::steady_clock::now() >= end) return out;
    }
  }
  const boost::system::error_code& LastError() const { return last_; }
  websocket::close_reason Reason() const { return ws_.reason(); }

  void Close(std::uint16_t code = 1000) {
    boost::system::error_code ec;
    ws_.close(websocket::close_reason(code), ec);
  }

 private:
  // Runs the client's io_context until `done` or the time-out; on time-out the socket is closed
  // so that the pending operation ends.
  void Run(bool& done, std::chrono::milliseconds timeout) {
    io_.restart();
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < end)
      io_.run_one_for(end - std::chrono::steady_clock::now());
    if (!done) {
      boost::system::error_code ec;
      socket().close(ec);
      io_.restart();
      for (int i = 0; i < 100 && !done; ++i) io_.run_one_for(std::chrono::milliseconds(100));
      if (!last_) last_ = asio::error::timed_out;
    }
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type res_;
  boost::system::error_code ec_, last_;
};

}  // namespace vekweb::test
