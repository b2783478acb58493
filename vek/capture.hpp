// Test seam: captures what vek::Print (standard output) or vek::Log (standard error) write, by
// pointing the file descriptor at a temporary file for the capture's lifetime.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vek {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    if (!file_ || saved_ < 0 || ::dup2(::fileno(file_), fd_) < 0)
      throw std::runtime_error("cannot capture file descriptor");
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() {
    restore();
    if (file_) std::fclose(file_);
  }

  // Everything written so far; stops the capture.
  std::string Text() {
    restore();
    std::string s;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Drops the "YYYY/MM/DD HH:MM:SS " stamp of every process-log line; a line without one is kept
// whole, so a missing stamp shows up in the comparison.
inline std::string StripStamps(const std::string& log) {
  static constexpr char shape[] = "dddd/dd/dd dd:dd:dd ";
  std::string out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t eol = log.find('\n', pos);
    std::size_t end = eol == std::string::npos ? log.size() : eol + 1;
    bool stamped = end - pos > 20;
    for (std::size_t k = 0; stamped && k < 20; ++k) {
      char c = log[pos + k];
      stamped = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k];
    }
    std::size_t start = stamped ? pos + 20 : pos;
    out.append(log, start, end - start);
    pos = end;
  }
  return out;
}

}  // namespace vek
