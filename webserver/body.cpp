// Chunked writing of text pieces and file spans.
#include "webserver/body.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cerrno>

namespace web {

// Hands a response body to the HTTP serializer one buffer per get() call: the rest of a text
// piece, or up to 64 KiB of a file span, with a flag telling whether more follows. piece_ and pos_
// carry the place between calls. File reads share buf_, so each one overwrites the last.
FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

boost::optional<std::pair<Body::writer::const_buffers_type, bool>> Body::writer::get(
    boost::system::error_code& ec) {
  ec = {};
  while (piece_ < body_.pieces.size() && pos_ >= body_.pieces[piece_].size()) {
    ++piece_;
    pos_ = 0;
  }
  if (piece_ >= body_.pieces.size()) return boost::none;
  const Piece& p = body_.pieces[piece_];
  if (!p.file) {
    const_buffers_type b(p.text.data() + pos_, p.text.size() - pos_);
    pos_ = p.text.size();
    return std::make_pair(b, piece_ + 1 < body_.pieces.size());
  }
  if (!buf_) buf_ = std::make_unique<char[]>(chunk);
  const std::uint64_t want = std::min<std::uint64_t>(chunk, p.length - pos_);
  ssize_t n;
  do {
    // pread leaves the descriptor's own offset alone, so pieces sharing one FileHandle do not
    // disturb each other.
    n = ::pread(p.file->fd(), buf_.get(), want, static_cast<off_t>(p.offset + pos_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::generic_category());
    return boost::none;
  }
  if (n == 0) {  // the file shrank under us: the promised length can no longer be kept
    ec = boost::beast::http::error::short_read;
    return boost::none;
  }
  pos_ += static_cast<std::uint64_t>(n);
  // A lone 100000-byte span gives 65536 bytes with more to come, then 34464 as the last.
  const bool last = piece_ + 1 >= body_.pieces.size() && pos_ >= p.length;
  return std::make_pair(const_buffers_type(buf_.get(), static_cast<std::size_t>(n)), !last);
}

}  // namespace web
