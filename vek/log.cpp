// The process log line, standard output, and the end of the process.
#include "vek/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vek {
namespace {

// Print and Log both end here. A write may take only part of the text, so the loop drops the bytes
// sent and goes on with the rest; empty text makes no system call.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // Interrupted before any byte went out, so s is unchanged and the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Print(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void Log(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text);
  // The stamp alone is 20 characters for a four-digit year, so the line is not empty even when
  // text is, and back() is valid.
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void Exit(int status) {
  std::_Exit(status);
}

std::optional<std::string> ExceptionText(const std::exception_ptr& e) {
  try {
    // Rethrowing needs a non-null pointer; both handlers test theirs before logException gets
    // here.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

void logException(std::string_view what, std::exception_ptr e) {
  const auto text = ExceptionText(e);
  Log(text ? std::string(what) + ": " + *text : std::string(what));
}

}  // namespace

void FatalOnException::operator()(std::exception_ptr e) const {
  if (!e) return;
  logException(what, e);
  Exit(1);
}

void LogOnException::operator()(std::exception_ptr e) const {
  if (e) logException(what, e);
}

}  // namespace vek
