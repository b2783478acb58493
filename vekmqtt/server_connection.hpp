// An accepted bus connection as the link reader and writer see it. A failed write ends this
// connection, not the whole server: the first failure is logged and the socket shut down (so the
// reader sees the end), and every later write is dropped as if written. Once the connection has
// ended, Shut() closes the socket and lets the writer drain its queue the same way.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <utility>

namespace vekmqtt {

class ServerConnection {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using error_code = boost::system::error_code;

  ServerConnection(socket_type s, std::string id) : socket_(std::move(s)), id_(std::move(id)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  const std::string& Id() const { return id_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return socket_.async_read_some(b, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          namespace asio = boost::asio;
          const std::size_t n = asio::buffer_size(buffers);
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          if (dropWrites_) {
            asio::post(ex, asio::append(std::move(handler), error_code{}, n));
            return;
          }
          socket_.async_write_some(
              buffers, asio::bind_executor(ex, [this, n, h = std::move(handler)](
                                                   error_code ec, std::size_t written) mutable {
                if (!ec) return std::move(h)(ec, written);
                writeFailed(ec);
                std::move(h)(error_code{}, n);
              }));
        },
        token, b);
  }

  // The connection has ended: close the socket; writes still queued are dropped.
  void Shut() {
    dropWrites_ = true;
    error_code ignored;
    socket_.shutdown(socket_type::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void writeFailed(const error_code& ec);

  socket_type socket_;
  std::string id_;
  bool dropWrites_ = false;
};

}  // namespace vekmqtt
