// Test support for black-box tests of the built programs: child processes with captured output,
// free loopback ports, temporary directories, and a TCP bus peer speaking the real frame format.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/data.hpp"
#include "vek/types.hpp"

namespace vektest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Path of a built program, e.g. Program("vekmqtt") -> <build>/vekmqtt/vekmqtt.
std::string Program(std::string_view name);
// The source tree's root (for fixtures such as www/).
std::filesystem::path SourceDir();

// A port free for TCP and UDP on 127.0.0.1, below the kernel's ephemeral range, never handed out
// twice in one process.
std::uint16_t FreeTcpPort();
std::uint16_t FreeUdpPort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool Listening(std::uint16_t port);

// A fresh directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::filesystem::path Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::filesystem::path cwd;                             // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;  // added to or replacing the test's own
  std::optional<std::string> stdinText;                  // absent: /dev/null
};

// A child process whose standard output and error go to files that the test can read at any
// time. The destructor kills (SIGKILL) and reaps it if it still runs.
class Process {
 public:
  static Process Start(std::vector<std::string> argv, ProcessOptions opts = {});
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the text appears on standard output (or error); false on time-out or early exit.
  bool WaitStdout(std::string_view needle, Millis timeout = 10s);
  bool WaitStderr(std::string_view needle, Millis timeout = 10s);
  // Exit status (0..255), 128+signal when killed by a signal, absent on time-out.
  std::optional<int> Wait(Millis timeout = 10s);
  bool Running();
  void Signal(int sig);

 private:
  Process() = default;
  bool waitText(bool err, std::string_view needle, Millis timeout);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;  // holds stdout/stderr files
};

// Runs a command to its end (bounded by timeout) and returns its exit status and output.
struct RunResult {
  int status = -1;  // -1 on time-out (the process is killed)
  std::string out, err;
};
RunResult Run(std::vector<std::string> argv, Millis timeout = 30s, ProcessOptions opts = {});

// One TCP link to the bus, on the test's side: listen and accept, or connect. Blocking sockets
// with deadlines; records are framed and deframed with the bus library's own codec.
class BusPeer {
 public:
  // Listens on 127.0.0.1 at a free port (see port()).
  // The peer codes and reads labels with `labels`.
  static BusPeer Listen(vek::LabelTable labels = vek::LabelTable::Full());
  static BusPeer Connect(std::uint16_t port, Millis timeout = 5s,
                         vek::LabelTable labels = vek::LabelTable::Full());
  BusPeer(BusPeer&&) noexcept;
  BusPeer& operator=(BusPeer&&) noexcept;
  ~BusPeer();

  std::uint16_t port() const { return port_; }
  // Listening peers: waits for the next connection, which becomes the current link.
  bool Accept(Millis timeout = 10s);
  bool Send(const vek::Data& td);
  bool SendRaw(std::span<const std::uint8_t> bytes);
  bool SendRaw(std::string_view bytes);
  // Next frame that decodes to a record; frames that do not are skipped. Absent on time-out/EOF.
  std::optional<vek::Data> Receive(Millis timeout = 5s);
  // Next raw frame including its zero byte. Absent on time-out/EOF.
  std::optional<std::vector<std::uint8_t>> ReceiveFrame(Millis timeout = 5s);
  // True once the other side has closed the link (waits up to timeout for that).
  bool PeerClosed(Millis timeout = 5s);
  void Close();  // closes the current link (a listening socket stays open)

 private:
  BusPeer() = default;
  int listenFd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  vek::LabelTable labels_ = vek::LabelTable::Full();
  std::vector<std::uint8_t> pending_;
};

// A Data record from text parts, for readable tests.
vek::Data Rec(std::string ch, std::string typ, std::string_view payload);

}  // namespace vektest
