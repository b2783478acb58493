// Response body made of text pieces and spans of open files, written in bounded chunks so that a
// large file or a multipart range answer never sits in memory whole.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web {

// An open file descriptor, closed when the last piece referring to it is gone.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Body {
  struct Piece {
    std::string text;                  // used when file is null
    std::shared_ptr<FileHandle> file;  // else `length` bytes from `offset`
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t size() const { return file ? length : text.size(); }
  };

  struct value_type {
    std::vector<Piece> pieces;

    value_type() = default;
    value_type(std::string text) { Append(std::move(text)); }  // NOLINT: implicit on purpose
    void Append(std::string text) {
      if (!text.empty()) pieces.push_back(Piece{std::move(text), nullptr, 0, 0});
    }
    void AppendFile(std::shared_ptr<FileHandle> f, std::uint64_t offset, std::uint64_t length) {
      if (length > 0) pieces.push_back(Piece{{}, std::move(f), offset, length});
    }
    std::uint64_t size() const {
      std::uint64_t n = 0;
      for (const auto& p : pieces) n += p.size();
      return n;
    }
  };

  static std::uint64_t size(const value_type& v) { return v.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& b) : body_(b) {}

    void init(boost::system::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec);

   private:
    static constexpr std::size_t chunk = 64 * 1024;
    const value_type& body_;
    std::size_t piece_ = 0;
    std::uint64_t pos_ = 0;  // within the current piece
    std::unique_ptr<char[]> buf_;
  };
};

}  // namespace web
