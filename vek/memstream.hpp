// In-memory async byte stream for tests and benchmarks: reads deliver queued chunks (one chunk,
// or as much of it as fits, per read), writes are recorded one entry per write call, and both
// sides can be made to fail.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vek {

class MemStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using ReadHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;

  explicit MemStream(executor_type ex) : ex_(std::move(ex)) {}
  executor_type get_executor() { return ex_; }

  // Read side.
  void Push(std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return;
    chunks_.emplace_back(chunk.begin(), chunk.end());
    wake();
  }
  // After the queued chunks, every read fails with ec (end of stream by default).
  void End(error_code ec = boost::asio::error::eof) {
    end_ = ec;
    wake();
  }
  std::size_t Reads() const { return reads_; }
  bool ReadPending() const { return parked_.has_value(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          parked_.emplace(std::move(handler));
          target_ = b;
          wake();
        },
        token, boost::asio::buffer(*boost::asio::buffer_sequence_begin(bufs)));
  }

  // Write side.
  std::vector<std::vector<std::uint8_t>> writes;
  // The buffers each write call was given, as the writer passed them (where its bytes lay).
  std::vector<std::vector<boost::asio::const_buffer>> writeBuffers;
  // Write calls after the first n fail with ec.
  void FailWritesAfter(std::size_t n, error_code ec = boost::asio::error::broken_pipe) {
    failAfter_ = n;
    failWith_ = ec;
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bs) {
          error_code ec;
          std::size_t n = 0;
          if (failAfter_ && writes.size() >= *failAfter_) {
            ec = failWith_;
          } else {
            std::vector<std::uint8_t> w;
            std::vector<boost::asio::const_buffer> given;
            for (auto it = boost::asio::buffer_sequence_begin(bs);
                 it != boost::asio::buffer_sequence_end(bs); ++it) {
              auto* p = static_cast<const std::uint8_t*>(it->data());
              w.insert(w.end(), p, p + it->size());
              given.emplace_back(it->data(), it->size());
            }
            n = w.size();
            writes.push_back(std::move(w));
            writeBuffers.push_back(std::move(given));
          }
          boost::asio::post(ex_,
                            [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, bufs);
  }

 private:
  void wake() {
    if (!parked_) return;
    error_code ec;
    std::size_t n = 0;
    if (!chunks_.empty()) {
      auto& c = chunks_.front();
      n = std::min(c.size() - offset_, target_.size());
      std::memcpy(target_.data(), c.data() + offset_, n);
      offset_ += n;
      if (offset_ == c.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    } else if (end_) {
      ec = *end_;
    } else {
      return;
    }
    ++reads_;
    boost::asio::post(ex_, [h = std::move(*parked_), ec, n]() mutable { std::move(h)(ec, n); });
    parked_.reset();
  }

  executor_type ex_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t offset_ = 0;
  std::optional<error_code> end_;
  std::optional<ReadHandler> parked_;
  boost::asio::mutable_buffer target_;
  std::size_t reads_ = 0;
  std::optional<std::size_t> failAfter_;
  error_code failWith_;
};

}  // namespace vek
