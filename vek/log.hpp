// Output of every program: diagnostics on standard output and the process log on standard error.
// Both go straight to the file descriptor with one write per call, so a pipe or a file sees each
// line as soon as it is printed and lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// Writes text to standard output unchanged (no line break added).
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Writes one process-log line: "YYYY/MM/DD HH:MM:SS " (local time), the text, and a line break
// unless the text already ends with one.
void Log(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Ends the process at once with the given status, without running destructors of objects other
// threads may still use. Output is unbuffered, so nothing printed is lost.
[[noreturn]] void Exit(int status);

// The text of a standard exception; nothing for anything else that was thrown.
std::optional<std::string> ExceptionText(const std::exception_ptr& e);

// Completion handler for co_spawn of tasks that handle their own errors: an exception escaping one
// is a fault that must not pass silently, so it is logged ("<what>: <exception text>") and the
// process ends with status 1.
struct FatalOnException {
  std::string_view what = "task failed";
  void operator()(std::exception_ptr e) const;
};

// The same for tasks whose failure ends only what they serve (a connection, a stream): the fault
// is logged the same way and the process goes on.
struct LogOnException {
  std::string_view what = "task failed";
  void operator()(std::exception_ptr e) const;
};

}  // namespace vek
